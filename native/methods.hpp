// The four static methods of Security, declared once: the table below holds,
// for each, its name, body, parameters and locals, defaults, docstring and the
// lines its statements stand on. The frame, the class and the code objects are
// all made by iterating over it. The bodies receive exactly two bound values
// and no instance.
//
// Line numbers refer to this module's source as Python would lay it out: the
// imports on lines 1-5, the metadata on 7-10, the class from line 13, each
// method's "def" after its "@staticmethod" line, the docstring (if any) right
// after the "def", then one line per statement, so a traceback points at the
// step that failed.
#ifndef CORVENIC_METHODS_HPP
#define CORVENIC_METHODS_HPP

#include <initializer_list>
#include <iterator>

#include "state.hpp"

namespace corvenic {

// What a body gets besides its two values: the namespace its globals come
// from, and where to note the statement it is at, for the traceback entry.
struct Call {
    PyObject *globals;
    int line;
};

// A body returns a new reference, or NULL with an exception set and
// call->line at the statement that failed.
using Body = PyObject *(*)(Call *call, PyObject *first, PyObject *second);

PyObject *rsa_pri_encrypt(Call *call, PyObject *plaintext, PyObject *prk);
PyObject *rsa_pub_decrypt(Call *call, PyObject *cipher_text, PyObject *pbk);
PyObject *generate_rsa_private(Call *call, PyObject *length, PyObject *export_format);
PyObject *generate_rsa_public(Call *call, PyObject *private_key, PyObject *export_format);

// A default value: one of the constants made at initialisation, or None.
using Constant = PyObject *State::*;
constexpr Constant kNone = nullptr;

inline PyObject *constant(Constant c) { return c == kNone ? Py_None : state.*c; }

// The lines a docstring spans in the source: the opening quotes' line and one
// more for each line break in it.
template <std::size_t N>
constexpr int doc_lines(const char (&doc)[N]) {
    int n = 1;
    for (std::size_t i = 0; i < N; ++i) n += doc[i] == '\n';
    return n;
}

inline constexpr char rsa_pri_encrypt_doc[] =
    "\n"
    "        https://datatracker.ietf.org/doc/html/rfc2313\n"
    "        ab   hexadecimal octet value  c    exponent\n"
    "        BT   block type               d    private exponent\n"
    "        D    data                     e    public exponent\n"
    "        EB   encryption block         k    length of modulus in\n"
    "                                           octets\n"
    "        ED   encrypted data           n    modulus\n"
    "        M    message                  p, q  prime factors of modulus\n"
    "        MD   message digest           x    integer encryption block\n"
    "        MD'  comparative message      y    integer encrypted data\n"
    "               digest\n"
    "        PS   padding string           mod n  modulo n\n"
    "        S    signature                X || Y  concatenation of X and Y\n"
    "                                      ||X||  length in octets of X\n"
    "\n"
    "        https://datatracker.ietf.org/doc/html/rfc3447#section-7.1.1\n"
    "        DB = lHash || PS || 0x01 || M.\n"
    "        :param plaintext:\n"
    "        :param prk:\n"
    "        :return:\n"
    "        ";

namespace lines {
// Module-level program.
constexpr int import_base64 = 1, import_crypto = 2, import_cipher = 3,
              import_number = 4, import_public_key = 5, author = 7, date = 8,
              contact = 9, copyright = 10, class_security = 13, test = 81;

// rsa_pri_encrypt: the docstring runs from the line after "def" to the line
// before the first assertion.
constexpr int pri_def = 15, pri_assert_plaintext = 38, pri_assert_prk = 39,
              pri_signer = 40, pri_mod_bits = 41, pri_k = 42, pri_ps = 43, pri_db = 44,
              pri_db_int = 45, pri_m_int = 46, pri_signature = 47, pri_return = 48;

constexpr int pub_def = 51, pub_assert_cipher_text = 52, pub_assert_pbk = 53,
              pub_b64decode = 54, pub_verifier = 55, pub_mod_bits = 56, pub_k = 57,
              pub_length_test = 58, pub_raise_invalid = 59, pub_signature_int = 60,
              pub_plain_text_int = 61, pub_plain_text = 62, pub_data_offset = 63,
              pub_offset_test = 64, pub_raise_block = 65, pub_return = 66;

constexpr int gen_private_def = 68, gen_private_generate = 69,
              gen_private_export = 70, gen_private_return = 71;

constexpr int gen_public_def = 74, gen_public_assert = 75, gen_public_publickey = 76,
              gen_public_export = 77, gen_public_return = 78;
}  // namespace lines

struct MethodDef {
    const char *name;
    Body body;
    const char *const *locals;  // co_varnames; the first two are the parameters
    int nlocals;
    Constant defaults[2];       // what binding fills in, whatever __defaults__ holds
    const char *doc;            // nullptr: no docstring
    int doc_lines;              // the lines the docstring spans, 0 without one
    int def_line;               // the line of "def"; binding errors point here
    int first_line;             // the first statement, after the docstring
    int last_line;              // the last statement
};

inline constexpr const char *pri_encrypt_locals[] = {
    "plaintext", "prk", "signer", "mod_bits", "k_byte_len",
    "ps",        "db",  "db_int", "m_int",    "signature"};
inline constexpr const char *pub_decrypt_locals[] = {
    "cipher_text",    "pbk",        "verifier", "mod_bits", "k_byte_len", "signature_int",
    "plain_text_int", "plain_text", "pos"};
inline constexpr const char *gen_private_locals[] = {"length", "export_format", "private",
                                                     "private_pem"};
inline constexpr const char *gen_public_locals[] = {"private", "export_format", "public",
                                                    "public_openssh"};

// In the order in which they are defined on the class.
inline constexpr MethodDef method_defs[] = {
    {"rsa_pri_encrypt", rsa_pri_encrypt, pri_encrypt_locals,
     (int)std::size(pri_encrypt_locals), {&State::str_empty, kNone}, rsa_pri_encrypt_doc,
     doc_lines(rsa_pri_encrypt_doc), lines::pri_def, lines::pri_assert_plaintext,
     lines::pri_return},
    {"rsa_pub_decrypt", rsa_pub_decrypt, pub_decrypt_locals,
     (int)std::size(pub_decrypt_locals), {&State::str_empty, kNone}, nullptr, 0,
     lines::pub_def, lines::pub_assert_cipher_text, lines::pub_return},
    {"generate_rsa_private", generate_rsa_private, gen_private_locals,
     (int)std::size(gen_private_locals), {&State::int_4096, &State::str_PEM}, nullptr,
     0, lines::gen_private_def, lines::gen_private_generate, lines::gen_private_return},
    {"generate_rsa_public", generate_rsa_public, gen_public_locals,
     (int)std::size(gen_public_locals), {kNone, &State::str_OpenSSH}, nullptr, 0,
     lines::gen_public_def, lines::gen_public_assert, lines::gen_public_return},
};

// Lines from "def" to the last statement: what a method's code cache must hold.
constexpr int line_span(const MethodDef &d) { return d.last_line - d.def_line + 1; }

constexpr int max_line_span() {
    int span = 0;
    for (const MethodDef &d : method_defs) span = line_span(d) > span ? line_span(d) : span;
    return span;
}

// The layout the line numbers assume: each method after the previous one and
// its "@staticmethod" line, inside the class; the first statement right after
// the docstring; at least the two parameters among the locals.
constexpr bool lines_consistent() {
    int previous_end = lines::class_security;
    for (const MethodDef &d : method_defs) {
        if (d.def_line < previous_end + 2) return false;
        if (d.first_line != d.def_line + 1 + d.doc_lines) return false;
        if (d.last_line < d.first_line) return false;
        if (d.nlocals < 2) return false;
        previous_end = d.last_line;
    }
    return previous_end < lines::test;
}
static_assert(lines_consistent(), "the line table does not match the methods' layout");

// Every named statement line stands inside its method, one statement a line.
constexpr bool increasing(std::initializer_list<int> l) {
    const int *p = l.begin();
    for (std::size_t i = 1; i < l.size(); ++i) {
        if (p[i] <= p[i - 1]) return false;
    }
    return true;
}
namespace lines {
static_assert(increasing({pri_def, pri_assert_plaintext, pri_assert_prk, pri_signer,
                          pri_mod_bits, pri_k, pri_ps, pri_db, pri_db_int, pri_m_int,
                          pri_signature, pri_return}),
              "rsa_pri_encrypt's statement lines");
static_assert(increasing({pub_def, pub_assert_cipher_text, pub_assert_pbk, pub_b64decode,
                          pub_verifier, pub_mod_bits, pub_k, pub_length_test,
                          pub_raise_invalid, pub_signature_int, pub_plain_text_int,
                          pub_plain_text, pub_data_offset, pub_offset_test,
                          pub_raise_block, pub_return}),
              "rsa_pub_decrypt's statement lines");
static_assert(increasing({gen_private_def, gen_private_generate, gen_private_export,
                          gen_private_return}),
              "generate_rsa_private's statement lines");
static_assert(increasing({gen_public_def, gen_public_assert, gen_public_publickey,
                          gen_public_export, gen_public_return}),
              "generate_rsa_public's statement lines");
}  // namespace lines

}  // namespace corvenic

#endif
