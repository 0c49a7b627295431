// The four static methods of Security, declared once: the table below holds,
// for each, its name, body, parameters, statements, defaults and docstring.
// The frame, the class and the code objects are all made by iterating over
// it. The bodies receive exactly two bound values and no instance.
//
// Line numbers refer to this module's source as Python would lay it out (the
// plain rendering, bench/plain.py, is laid out on them): the imports on lines
// 1-5, the metadata on 7-10, the class from line 13; in it each method's
// "def" on the line the table gives, the docstring (if any) right after it,
// then one line per statement, so a traceback points at the step that failed.
#ifndef CORVENIC_METHODS_HPP
#define CORVENIC_METHODS_HPP

#include "state.hpp"  // first: Python.h before any standard header

#include <cstddef>
#include <iterator>

namespace corvenic {

struct MethodDef;

// The frame of one running method, what a body gets besides its two values:
// the namespace its globals come from, its row of the table, and the
// statement it is at, for the traceback entry.
// A body notes each statement as it comes to it, in the table's order; in a
// build with asserts, at() checks that order and that the line is one of the
// method's statements.
struct MethodFrame {
    PyObject *globals;
    const MethodDef *def;
    int line;

    inline void at(int statement);
};

// A body returns a new reference, or NULL with an exception set and
// frame->line at the statement that failed.
using Body = PyObject *(*)(MethodFrame *frame, PyObject *first, PyObject *second);

PyObject *rsa_pri_encrypt(MethodFrame *frame, PyObject *plaintext, PyObject *prk);
PyObject *rsa_pub_decrypt(MethodFrame *frame, PyObject *cipher_text, PyObject *pbk);
PyObject *generate_rsa_private(MethodFrame *frame, PyObject *length, PyObject *export_format);
PyObject *generate_rsa_public(MethodFrame *frame, PyObject *private_key, PyObject *export_format);

// A default value: one of the constants made at initialisation, or None.
using Constant = Held State::*;
constexpr Constant kNone = nullptr;

inline PyObject *constant(Constant c) { return c == kNone ? Py_None : state.*c; }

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
}  // namespace lines

// A method's statements, in order, each as X(name, the local it assigns or
// nullptr). The locals of a method are its parameters, then the names its
// statements assign, in order of first assignment.
#define CORVENIC_PRI_ENCRYPT(X)                                                        \
    X(assert_plaintext, nullptr) X(assert_prk, nullptr) X(signer, "signer")            \
    X(mod_bits, "mod_bits") X(k, "k_byte_len") X(ps, "ps") X(db, "db")                  \
    X(db_int, "db_int") X(m_int, "m_int") X(signature, "signature") X(return_, nullptr)
#define CORVENIC_PUB_DECRYPT(X)                                                        \
    X(assert_cipher_text, nullptr) X(assert_pbk, nullptr) X(b64decode, "cipher_text")   \
    X(verifier, "verifier") X(mod_bits, "mod_bits") X(k, "k_byte_len")                 \
    X(length_test, nullptr) X(raise_invalid, nullptr) X(signature_int, "signature_int") \
    X(plain_text_int, "plain_text_int") X(plain_text, "plain_text")                    \
    X(data_offset, "pos") X(offset_test, nullptr) X(raise_block, nullptr)               \
    X(return_, nullptr)
#define CORVENIC_GEN_PRIVATE(X) \
    X(generate, "private") X(export_, "private_pem") X(return_, nullptr)
#define CORVENIC_GEN_PUBLIC(X) \
    X(assert_, nullptr) X(publickey, "public") X(export_, "public_openssh") X(return_, nullptr)

struct MethodDef {
    const char *name;
    Body body;
    const char *params[2];
    const char *const *binds;   // what each statement assigns (nullptr: nothing)
    int statements;
    Constant defaults[2];       // what binding fills in, whatever __defaults__ holds
    const char *doc;            // nullptr: no docstring
    int doc_lines;              // the lines the docstring takes, 0 without one
    int def_line;               // the line of "def"; binding errors point here
};

// The lines a docstring takes after "def": the opening quotes' line and one
// more for each line break in it; none without a docstring. (Overloads, not
// a null test: a sanitizer build does not take that as a constant.)
template <std::size_t N>
constexpr int doc_span(const char (&doc)[N]) {
    int n = 1;
    for (std::size_t i = 0; i < N; ++i) n += doc[i] == '\n';
    return n;
}
constexpr int doc_span(std::nullptr_t) { return 0; }

// A method, declared once: in its namespace `ns`, def_line, doc_lines, one
// enumerator a statement whose value is the line it stands on, binds[] (what
// each statement assigns) and `entry`, its row of the method table, with its
// name and body `method`, parameters, defaults and docstring.
#define CORVENIC_STATEMENT_LINE(name, binds) name,
#define CORVENIC_STATEMENT_BINDS(name, binds) binds,
#define CORVENIC_METHOD(ns, method, STATEMENTS, def, doc, first, second, first_default,   \
                        second_default)                                                 \
    namespace ns {                                                                     \
    constexpr int def_line = def;                                                      \
    constexpr int doc_lines = doc_span(doc);                                           \
    enum Line : int {                                                                  \
        before_first_ = def_line + doc_lines,                                          \
        STATEMENTS(CORVENIC_STATEMENT_LINE) after_last_                                \
    };                                                                                 \
    inline constexpr const char *binds[] = {STATEMENTS(CORVENIC_STATEMENT_BINDS)};     \
    inline constexpr MethodDef entry = {                                               \
        #method, method, {first, second}, binds, (int)std::size(binds),                \
        {first_default, second_default}, doc, doc_lines, def_line};                    \
    }

CORVENIC_METHOD(pri, rsa_pri_encrypt, CORVENIC_PRI_ENCRYPT, 15, rsa_pri_encrypt_doc,
                "plaintext", "prk", &State::str_empty, kNone)
CORVENIC_METHOD(pub, rsa_pub_decrypt, CORVENIC_PUB_DECRYPT, 51, nullptr, "cipher_text", "pbk",
                &State::str_empty, kNone)
CORVENIC_METHOD(gen_private, generate_rsa_private, CORVENIC_GEN_PRIVATE, 68, nullptr, "length",
                "export_format", &State::int_4096, &State::str_PEM)
CORVENIC_METHOD(gen_public, generate_rsa_public, CORVENIC_GEN_PUBLIC, 74, nullptr, "private",
                "export_format", kNone, &State::str_OpenSSH)

// In the order in which they are defined on the class.
inline constexpr MethodDef method_defs[] = {pri::entry, pub::entry, gen_private::entry,
                                            gen_public::entry};

constexpr int first_line(const MethodDef &d) { return d.def_line + d.doc_lines + 1; }
constexpr int last_line(const MethodDef &d) { return first_line(d) + d.statements - 1; }

inline void MethodFrame::at(int statement) {
    assert(statement > line && statement >= first_line(*def) && statement <= last_line(*def));
    line = statement;
}

// Lines from "def" to the last statement: what a method's code cache must hold.
constexpr int line_span(const MethodDef &d) { return last_line(d) - d.def_line + 1; }

constexpr int max_line_span() {
    int span = 0;
    for (const MethodDef &d : method_defs) span = line_span(d) > span ? line_span(d) : span;
    return span;
}

// The whole layout: the methods inside the class, in order, each "def" after
// the previous method's last statement and a blank line, each with at least
// one statement, and all before __test__.
constexpr bool layout_consistent() {
    int previous_end = lines::class_security;
    for (const MethodDef &d : method_defs) {
        if (d.def_line < previous_end + 2 || d.statements < 1) return false;
        previous_end = last_line(d);
    }
    return previous_end < lines::test;
}
static_assert(layout_consistent(), "the methods' lines overlap or leave the class");

}  // namespace corvenic

#endif
