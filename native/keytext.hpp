// Where an RSA key text holds its public key: the modulus n and the public
// exponent e at their place in the text's key structure, in the forms that
// RSA.importKey reads (PEM with or without header lines, DER, PKCS #1 and
// PKCS #8 private keys, PKCS #1 and SubjectPublicKeyInfo public keys, an
// OpenSSH line, an OpenSSH private key).
//
// A private key text is read only as far as e: the armour, the structure's
// tags and lengths, its version and algorithm, n and e are public, the
// octets after them are not, and no code here reads them, save one test
// that reads every octet of a line alike (whether it has a colon).
#ifndef CORVENIC_KEYTEXT_HPP
#define CORVENIC_KEYTEXT_HPP

#include "ref.hpp"  // first: Python.h before any standard header

namespace corvenic {

struct PublicNumbers {
    Ref n, e;          // as ints
    bool is_private;   // the structure is a private key's
};

// 1 with `out` filled when `text` has one of those structures, 0 when it has
// none (or one this reader does not know), -1 with an exception set.
int public_numbers(const unsigned char *text, Py_ssize_t len, PublicNumbers &out);

}  // namespace corvenic

#endif
