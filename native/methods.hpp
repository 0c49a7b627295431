// The four static methods of Security: what the frame needs to know of each
// (names, defaults, locals, docstring, where its statements stand) and the
// bodies, which receive exactly two bound values and no instance.
//
// Line numbers refer to this module's source as Python would lay it out: the
// imports on lines 1-5, the metadata on 7-10, the class from line 13, and one
// line per statement of each method, so a traceback points at the step that
// failed.
#ifndef CORVENIC_METHODS_HPP
#define CORVENIC_METHODS_HPP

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

struct MethodDef {
    const char *name;
    Body body;
    int def_line;              // the line of "def"; binding errors point here
    int last_line;             // the method's last statement
    const char *doc;           // nullptr: no docstring
    const char *const *locals; // co_varnames; the first two are the parameters
    int nlocals;
};

namespace lines {
// Module-level program.
constexpr int import_base64 = 1, import_crypto = 2, import_cipher = 3,
              import_number = 4, import_public_key = 5, author = 7, date = 8,
              contact = 9, copyright = 10, class_security = 13, test = 81;

// rsa_pri_encrypt: "def" on 15, the docstring on 16-37.
constexpr int pri_def = 15, pri_assert_plaintext = 38, pri_assert_prk = 39,
              pri_signer = 40, pri_mod_bits = 41, pri_k = 42, pri_ps = 43, pri_db = 44,
              pri_db_int = 45, pri_m_int = 46, pri_signature = 47, pri_return = 48;

constexpr int pub_def = 51, pub_assert_cipher_text = 52, pub_assert_pbk = 53,
              pub_b64decode = 54, pub_verifier = 55, pub_mod_bits = 56, pub_k = 57,
              pub_length_test = 58, pub_signature_int = 60, pub_plain_text_int = 61,
              pub_plain_text = 62, pub_block = 63, pub_return = 64;

constexpr int gen_private_def = 68, gen_private_generate = 69,
              gen_private_export = 70, gen_private_return = 71;

constexpr int gen_public_def = 74, gen_public_assert = 75, gen_public_publickey = 76,
              gen_public_export = 77, gen_public_return = 78;
}  // namespace lines

PyObject *rsa_pri_encrypt(Call *call, PyObject *plaintext, PyObject *prk);
PyObject *rsa_pub_decrypt(Call *call, PyObject *cipher_text, PyObject *pbk);
PyObject *generate_rsa_private(Call *call, PyObject *length, PyObject *export_format);
PyObject *generate_rsa_public(Call *call, PyObject *private_key, PyObject *export_format);

extern const MethodDef method_defs[4];
extern const char rsa_pri_encrypt_doc[];

}  // namespace corvenic

#endif
