// The private-key codec: a PKCS #1 v1.5 block of type 01 put through the raw
// RSA private-key operation and handed over as Base64 text, and its reader.
// Every dependency is reached through a module global looked up at the call.
// Python.h (through these) comes before any standard header: it sets the
// feature macros that those headers read.
#include "keycache.hpp"
#include "methods.hpp"

#include <cstdint>
#include <cstring>

namespace corvenic {

namespace {

// A k beyond this either way goes the host's own way (repetition,
// concatenation), so that absurd sizes fail exactly as the host would fail
// them: too large to allocate, or too negative for the host's index-sized
// integers (k - len(D) - 3 near -2**63 is an OverflowError there).
constexpr Py_ssize_t kFastBlockLimit = Py_ssize_t(1) << 30;

// What both methods hold of their key: its lease, the cipher object that
// holds the key, the modulus length in bits and k, its length in octets.
struct LeasedCipher {
    KeyLease key;  // first, so that it is given back last
    Ref cipher;
    Ref mod_bits;
    Ref k;
};

struct GeometryLines {
    int cipher, mod_bits, k;
};

int key_geometry(MethodFrame *frame, PyObject *key_text, const GeometryLines &at, LeasedCipher &g) {
    const Names &nm = state.names;
    frame->at(at.cipher);
    Ref new_fn = global_attr(frame->globals, nm.PKCS1_OAEP, nm.new_);
    if (!new_fn) return -1;
    Ref rsa = global(frame->globals, nm.RSA);
    if (!rsa) return -1;
    Ref import_fn = Ref::steal(PyObject_GetAttr(rsa.get(), nm.importKey));
    if (!import_fn) return -1;
    if (lease_key(rsa.get(), import_fn.get(), key_text, g.key) < 0) return -1;
    g.cipher = call1(new_fn.get(), g.key.get());
    if (!g.cipher) return -1;

    frame->at(at.mod_bits);
    Ref util = global_attr(frame->globals, nm.Crypto, nm.Util);
    if (!util) return -1;
    Ref number = Ref::steal(PyObject_GetAttr(util.get(), nm.number));
    if (!number) return -1;
    Ref size = Ref::steal(PyObject_GetAttr(number.get(), nm.size));
    if (!size) return -1;
    Ref inner = Ref::steal(PyObject_GetAttr(g.cipher.get(), nm._key));
    if (!inner) return -1;
    Ref n = Ref::steal(PyObject_GetAttr(inner.get(), nm.n));
    if (!n) return -1;
    g.mod_bits = call1(size.get(), n.get());
    if (!g.mod_bits) return -1;

    frame->at(at.k);
    Ref ceil_div = global(frame->globals, nm.ceil_div);
    if (!ceil_div) return -1;
    g.k = call2(ceil_div.get(), g.mod_bits.get(), state.int_8);
    return g.k ? 0 : -1;
}

// 0x00 0x01 PS 0x00 D in one buffer, for the usual case of bytes data and an
// int k. Returns false (nothing set) when the host's generic way must be taken.
bool fast_block(PyObject *plaintext, PyObject *k, Ref &db) {
    if (!PyBytes_CheckExact(plaintext) || !PyLong_CheckExact(k)) return false;
    int overflow = 0;
    long long kv = PyLong_AsLongLongAndOverflow(k, &overflow);
    if (overflow != 0 || kv > kFastBlockLimit || kv < -kFastBlockLimit) return false;
    Py_ssize_t data_len = PyBytes_GET_SIZE(plaintext);
    Py_ssize_t ps_len = kv > (long long)data_len + 3 ? (Py_ssize_t)kv - data_len - 3 : 0;
    assert(ps_len >= 0 && ps_len <= kFastBlockLimit);
    db = Ref::steal(PyBytes_FromStringAndSize(nullptr, 3 + ps_len + data_len));
    if (!db) return true;
    char *p = PyBytes_AS_STRING(db.get());
    p[0] = '\x00';
    p[1] = '\x01';
    std::memset(p + 2, 0xFF, (size_t)ps_len);
    p[2 + ps_len] = '\x00';
    std::memcpy(p + 3 + ps_len, PyBytes_AS_STRING(plaintext), (size_t)data_len);
    return true;
}

// b'\xff' * (k - len(plaintext) - 3), then b'\x00\x01' + ps + b'\x00' +
// plaintext, with the host's operators, for whatever the arguments are.
Ref generic_block(MethodFrame *frame, PyObject *plaintext, PyObject *k) {
    Py_ssize_t data_len = PyObject_Length(plaintext);
    if (data_len < 0) return Ref();
    Ref len_obj = Ref::steal(PyLong_FromSsize_t(data_len));
    if (!len_obj) return Ref();
    Ref rest = Ref::steal(PyNumber_Subtract(k, len_obj.get()));
    if (!rest) return Ref();
    Ref count = Ref::steal(PyNumber_Subtract(rest.get(), state.int_3));
    if (!count) return Ref();
    Ref ps = Ref::steal(multiply(state.bytes_ff, count.get()));
    if (!ps) return Ref();

    frame->at(pri::db);
    Ref head = Ref::steal(PyNumber_Add(state.bytes_00_01, ps.get()));
    if (!head) return Ref();
    Ref with_sep = Ref::steal(PyNumber_Add(head.get(), state.bytes_00));
    if (!with_sep) return Ref();
    return Ref::steal(PyNumber_Add(with_sep.get(), plaintext));
}

// The dependency does not check its private-key operation, and one faulty
// result computed with the Chinese remainder theorem gives away the factors
// of n to whoever sees the text. So the result must go back to the block's
// integer under the public-key operation before any text is made. A kept key
// that failed is not used again: the fault may lie in the object itself.
int check_private_result(PyObject *key, PyObject *db_int, PyObject *m_int) {
    Ref back = call_method1(key, state.names._encrypt, m_int);
    if (!back) return -1;
    int same = PyObject_RichCompareBool(back.get(), db_int, Py_EQ);
    if (same < 0) return -1;
    if (same == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "fault in the RSA private-key operation: its result does not "
                        "verify with the public key, so no text was made");
        return -1;
    }
    return 0;
}

// m_int = key._decrypt(db_int), checked. Any failure of the operation or of
// its check lets go of a kept key: the fault may lie in the object itself.
Ref private_operation(KeyLease &lease, PyObject *key, PyObject *db_int) {
    Ref m_int = call_method1(key, state.names._decrypt, db_int);
    int checked = m_int ? is_dependency_key(key) : -1;
    if (checked < 0 || (checked && check_private_result(key, db_int, m_int.get()) < 0)) {
        lease.faulty();
        return Ref();
    }
    return m_int;
}

// The one refusal of a text: ValueError("Invalid cipher_text"), raised as a
// raise statement would raise the captured ValueError.
PyObject *invalid_cipher_text() {
    Ref exc = Ref::steal(PyObject_Call(state.ValueError, state.invalid_args, nullptr));
    if (!exc) return nullptr;
    if (!PyExceptionInstance_Check(exc.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    PyErr_SetObject((PyObject *)Py_TYPE(exc.get()), exc.get());
    return nullptr;
}

// len(cipher_text) != k, by the host's rules when k is not a plain int.
int length_differs(PyObject *decoded, PyObject *k) {
    Py_ssize_t len = PyObject_Length(decoded);
    if (len < 0) return -1;
    if (PyLong_CheckExact(k)) {
        int overflow = 0;
        long long kv = PyLong_AsLongLongAndOverflow(k, &overflow);
        if (overflow != 0) return 1;
        if (kv == -1 && PyErr_Occurred()) return -1;
        return kv != (long long)len;
    }
    Ref len_obj = Ref::steal(PyLong_FromSsize_t(len));
    if (!len_obj) return -1;
    Ref ne = Ref::steal(PyObject_RichCompare(len_obj.get(), k, Py_NE));
    if (!ne) return -1;
    return PyObject_IsTrue(ne.get());
}

// The first octet from `i` on that is not 0xFF (or `len`). A block is nearly
// all padding, so it goes 32 octets at a time, then one by one.
Py_ssize_t skip_padding(const unsigned char *p, Py_ssize_t i, Py_ssize_t len) {
    constexpr std::uint64_t all_ff = ~std::uint64_t(0);
    while (len - i >= 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        if ((w[0] & w[1] & w[2] & w[3]) != all_ff) break;
        i += 32;
    }
    while (i < len && p[i] == 0xFF) ++i;
    return i;
}

// Where the data starts in a recovered block, or -1 when the block is not one
// this writer makes:
//   0x00 0x01 0xFF... 0x00 D   (any number of 0xFF, none included)
//   0x01 0x00 D                (data of k - 2 octets: the leading zero is lost
//                               in the integer round trip)
Py_ssize_t data_offset(const unsigned char *p, Py_ssize_t len) {
    if (len >= 2 && p[0] == 0x00 && p[1] == 0x01) {
        Py_ssize_t i = skip_padding(p, 2, len);
        return i < len && p[i] == 0x00 ? i + 1 : -1;
    }
    if (len >= 2 && p[0] == 0x01 && p[1] == 0x00) return 2;
    return -1;
}

// The data of a recovered block, decoded as UTF-8; NULL with ValueError for a
// block of any other form.
PyObject *block_octets(MethodFrame *frame, const unsigned char *p, Py_ssize_t len) {
    Py_ssize_t start = data_offset(p, len);
    frame->at(pub::offset_test);
    if (start < 0) {
        frame->at(pub::raise_block);
        return invalid_cipher_text();
    }
    frame->at(pub::return_);
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(p) + start, len - start,
                                nullptr);
}

// The same for the object long_to_bytes gave.
PyObject *block_data(MethodFrame *frame, PyObject *block) {
    // Plain bytes (what long_to_bytes gives) are read in place: their buffer
    // is their own storage, and asking for it could change nothing.
    if (PyBytes_CheckExact(block)) {
        return block_octets(frame,
                            reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(block)),
                            PyBytes_GET_SIZE(block));
    }
    Py_buffer view;
    if (PyObject_GetBuffer(block, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *res = block_octets(frame, static_cast<const unsigned char *>(view.buf), view.len);
    PyBuffer_Release(&view);
    return res;
}

}  // namespace

PyObject *rsa_pri_encrypt(MethodFrame *frame, PyObject *plaintext, PyObject *prk) {
    const Names &nm = state.names;
    if (!optimize_flag()) {
        frame->at(pri::assert_plaintext);
        if (!PyBytes_Check(plaintext)) return assertion_failed();
        frame->at(pri::assert_prk);
        if (!PyBytes_Check(prk)) return assertion_failed();
    }
    LeasedCipher g;
    if (key_geometry(frame, prk, {pri::signer, pri::mod_bits, pri::k}, g) < 0) {
        return nullptr;
    }

    frame->at(pri::ps);
    Ref db;
    if (!fast_block(plaintext, g.k.get(), db)) db = generic_block(frame, plaintext, g.k.get());
    if (!db) return nullptr;

    frame->at(pri::db_int);
    Ref to_long = global(frame->globals, nm.bytes_to_long);
    if (!to_long) return nullptr;
    Ref db_int = call1(to_long.get(), db.get());
    if (!db_int) return nullptr;

    frame->at(pri::m_int);
    Ref key = Ref::steal(PyObject_GetAttr(g.cipher.get(), nm._key));
    if (!key) return nullptr;
    Ref m_int = private_operation(g.key, key.get(), db_int.get());
    if (!m_int) return nullptr;

    frame->at(pri::signature);
    Ref to_bytes = global(frame->globals, nm.long_to_bytes);
    if (!to_bytes) return nullptr;
    Ref signature = call2(to_bytes.get(), m_int.get(), g.k.get());
    if (!signature) return nullptr;

    frame->at(pri::return_);
    Ref b64 = global(frame->globals, nm.base64);
    if (!b64) return nullptr;
    Ref encoded = call_method1(b64.get(), nm.b64encode, signature.get());
    if (!encoded) return nullptr;
    // bytes.decode() is UTF-8, strict; only a bytes subclass may differ.
    if (PyBytes_CheckExact(encoded.get())) {
        return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(encoded.get()),
                                    PyBytes_GET_SIZE(encoded.get()), nullptr);
    }
    return call_method0(encoded.get(), nm.decode).release();
}

PyObject *rsa_pub_decrypt(MethodFrame *frame, PyObject *cipher_text, PyObject *pbk) {
    const Names &nm = state.names;
    if (!optimize_flag()) {
        frame->at(pub::assert_cipher_text);
        if (!PyBytes_Check(cipher_text)) return assertion_failed();
        frame->at(pub::assert_pbk);
        if (!PyBytes_Check(pbk)) return assertion_failed();
    }

    frame->at(pub::b64decode);
    Ref b64 = global(frame->globals, nm.base64);
    if (!b64) return nullptr;
    Ref decoded = call_method1(b64.get(), nm.b64decode, cipher_text);
    if (!decoded) return nullptr;

    LeasedCipher g;
    if (key_geometry(frame, pbk, {pub::verifier, pub::mod_bits, pub::k}, g) < 0) {
        return nullptr;
    }

    frame->at(pub::length_test);
    int differs = length_differs(decoded.get(), g.k.get());
    if (differs < 0) return nullptr;
    if (differs) {
        frame->at(pub::raise_invalid);
        return invalid_cipher_text();
    }

    frame->at(pub::signature_int);
    Ref to_long = global(frame->globals, nm.bytes_to_long);
    if (!to_long) return nullptr;
    Ref signature_int = call1(to_long.get(), decoded.get());
    if (!signature_int) return nullptr;

    frame->at(pub::plain_text_int);
    Ref key = Ref::steal(PyObject_GetAttr(g.cipher.get(), nm._key));
    if (!key) return nullptr;
    Ref plain_text_int = call_method1(key.get(), nm._encrypt, signature_int.get());
    if (!plain_text_int) return nullptr;

    frame->at(pub::plain_text);
    Ref to_bytes = global(frame->globals, nm.long_to_bytes);
    if (!to_bytes) return nullptr;
    Ref block = call2(to_bytes.get(), plain_text_int.get(), g.k.get());
    if (!block) return nullptr;

    frame->at(pub::data_offset);
    return block_data(frame, block.get());
}

}  // namespace corvenic
