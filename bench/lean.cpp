// The leanest native glue for the four method bodies: the same global lookups
// and calls as corvenic.security, made with the module's own call helpers,
// with no argument binding, no checks and no error bookkeeping (no NameError,
// no traceback entry). The benchmark holds the module's frame against it.
#include "calls.hpp"  // first: Python.h before any standard header

#include <cstring>

using corvenic::Ref;
using corvenic::call1;
using corvenic::call2;
using corvenic::call_method0;
using corvenic::call_method1;

namespace {

PyObject *globals;  // the namespace the glue reads, set by setup()
PyObject *s_PKCS1_OAEP, *s_RSA, *s_Crypto, *s_ceil_div, *s_bytes_to_long, *s_long_to_bytes,
    *s_base64, *s_new, *s_importKey, *s_Util, *s_number, *s_size, *s_key, *s_n, *s_decrypt,
    *s_encrypt, *s_b64encode, *s_b64decode, *s_generate, *s_exportKey, *s_publickey, *s_RsaKey,
    *kw_format, *int_8;

Ref g(PyObject *name) { return Ref::borrow(PyDict_GetItem(globals, name)); }
Ref attr(PyObject *o, PyObject *name) { return Ref::steal(PyObject_GetAttr(o, name)); }
Ref export_key(PyObject *o, PyObject *fmt) {
    return corvenic::call_method_keyword(o, s_exportKey, fmt, kw_format);
}

bool geometry(PyObject *key_text, Ref &cipher, Ref &k) {
    Ref new_fn = attr(g(s_PKCS1_OAEP).get(), s_new);
    if (!new_fn) return false;
    Ref key = call_method1(g(s_RSA).get(), s_importKey, key_text);
    if (!key) return false;
    cipher = call1(new_fn.get(), key.get());
    if (!cipher) return false;
    Ref size = attr(g(s_Crypto).get(), s_Util);
    if (!size || !(size = attr(size.get(), s_number)) || !(size = attr(size.get(), s_size))) return false;
    Ref n = attr(cipher.get(), s_key);
    if (!n || !(n = attr(n.get(), s_n))) return false;
    Ref bits = call1(size.get(), n.get());
    if (!bits) return false;
    k = call2(g(s_ceil_div).get(), bits.get(), int_8);
    return bool(k);
}

PyObject *pri_encrypt(PyObject *plaintext, PyObject *prk) {
    Ref cipher, k;
    if (!geometry(prk, cipher, k)) return nullptr;
    Py_ssize_t kv = PyLong_AsSsize_t(k.get());
    Py_ssize_t len = PyBytes_GET_SIZE(plaintext);
    Py_ssize_t ps = kv - len - 3 > 0 ? kv - len - 3 : 0;
    Ref db = Ref::steal(PyBytes_FromStringAndSize(nullptr, 3 + ps + len));
    if (!db) return nullptr;
    char *p = PyBytes_AS_STRING(db.get());
    p[0] = 0;
    p[1] = 1;
    std::memset(p + 2, 0xFF, (size_t)ps);
    p[2 + ps] = 0;
    std::memcpy(p + 3 + ps, PyBytes_AS_STRING(plaintext), (size_t)len);
    Ref x = call1(g(s_bytes_to_long).get(), db.get());
    if (!x) return nullptr;
    Ref key = attr(cipher.get(), s_key);
    if (!key) return nullptr;
    Ref y = call_method1(key.get(), s_decrypt, x.get());
    if (!y) return nullptr;
    Ref ed = call2(g(s_long_to_bytes).get(), y.get(), k.get());
    if (!ed) return nullptr;
    Ref b64 = call_method1(g(s_base64).get(), s_b64encode, ed.get());
    if (!b64) return nullptr;
    return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b64.get()), PyBytes_GET_SIZE(b64.get()), nullptr);
}

PyObject *pub_decrypt(PyObject *cipher_text, PyObject *pbk) {
    Ref decoded = call_method1(g(s_base64).get(), s_b64decode, cipher_text);
    if (!decoded) return nullptr;
    Ref cipher, k;
    if (!geometry(pbk, cipher, k)) return nullptr;
    if (PyBytes_GET_SIZE(decoded.get()) != PyLong_AsSsize_t(k.get())) {
        PyErr_SetString(PyExc_ValueError, "Invalid cipher_text");
        return nullptr;
    }
    Ref y = call1(g(s_bytes_to_long).get(), decoded.get());
    if (!y) return nullptr;
    Ref key = attr(cipher.get(), s_key);
    if (!key) return nullptr;
    Ref x = call_method1(key.get(), s_encrypt, y.get());
    if (!x) return nullptr;
    Ref block = call2(g(s_long_to_bytes).get(), x.get(), k.get());
    if (!block) return nullptr;
    const unsigned char *p = (const unsigned char *)PyBytes_AS_STRING(block.get());
    Py_ssize_t n = PyBytes_GET_SIZE(block.get()), i = 2;
    if (n >= 2 && p[0] == 0 && p[1] == 1) {
        while (i < n && p[i] == 0xFF) ++i;
        if (i == n || p[i] != 0) i = -1; else ++i;
    } else if (!(n >= 2 && p[0] == 1 && p[1] == 0)) {
        i = -1;
    }
    if (i < 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid cipher_text");
        return nullptr;
    }
    return PyUnicode_DecodeUTF8((const char *)p + i, n - i, nullptr);
}

PyObject *gen_private(PyObject *length, PyObject *fmt) {
    Ref key = call_method1(g(s_RSA).get(), s_generate, length);
    if (!key) return nullptr;
    Ref pem = export_key(key.get(), fmt);
    if (!pem) return nullptr;
    return PyTuple_Pack(2, key.get(), pem.get());
}

PyObject *gen_public(PyObject *private_key, PyObject *fmt) {
    // The module's assertion makes this lookup and call; the glue ignores the answer.
    Ref key_class = attr(g(s_RSA).get(), s_RsaKey);
    if (!key_class || PyObject_IsInstance(private_key, key_class.get()) < 0) return nullptr;
    Ref pub = call_method0(private_key, s_publickey);
    if (!pub) return nullptr;
    Ref ssh = export_key(pub.get(), fmt);
    if (!ssh) return nullptr;
    return PyTuple_Pack(2, pub.get(), ssh.get());
}

#if CORVENIC_HAS_METH_FASTCALL
#define LEAN(name, body)                                                      \
    PyObject *name(PyObject *, PyObject *const *args, Py_ssize_t) {          \
        return body(args[0], args[1]);                                        \
    }
#define LEAN_FLAGS METH_FASTCALL
#else
#define LEAN(name, body)                                                      \
    PyObject *name(PyObject *, PyObject *args) {                              \
        return body(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1));    \
    }
#define LEAN_FLAGS METH_VARARGS
#endif
LEAN(lean_pri_encrypt, pri_encrypt)
LEAN(lean_pub_decrypt, pub_decrypt)
LEAN(lean_gen_private, gen_private)
LEAN(lean_gen_public, gen_public)

PyObject *setup(PyObject *, PyObject *ns) {
    Py_XINCREF(ns);
    Py_XSETREF(globals, ns);
    Py_RETURN_NONE;
}

#define FN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
PyMethodDef methods[] = {
    {"setup", setup, METH_O, nullptr},
    {"rsa_pri_encrypt", FN(lean_pri_encrypt), LEAN_FLAGS, nullptr},
    {"rsa_pub_decrypt", FN(lean_pub_decrypt), LEAN_FLAGS, nullptr},
    {"generate_rsa_private", FN(lean_gen_private), LEAN_FLAGS, nullptr},
    {"generate_rsa_public", FN(lean_gen_public), LEAN_FLAGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_lean", nullptr, -1, methods,
                   nullptr, nullptr, nullptr, nullptr};

}  // namespace

CORVENIC_MODINIT_FUNC PyInit__lean(void) {
#define NAME(var, text) if (!(var = PyUnicode_InternFromString(text))) return nullptr;
    NAME(s_PKCS1_OAEP, "PKCS1_OAEP") NAME(s_RSA, "RSA") NAME(s_Crypto, "Crypto")
    NAME(s_ceil_div, "ceil_div") NAME(s_bytes_to_long, "bytes_to_long")
    NAME(s_long_to_bytes, "long_to_bytes") NAME(s_base64, "base64") NAME(s_new, "new")
    NAME(s_importKey, "importKey") NAME(s_Util, "Util") NAME(s_number, "number")
    NAME(s_size, "size") NAME(s_key, "_key") NAME(s_n, "n") NAME(s_decrypt, "_decrypt")
    NAME(s_encrypt, "_encrypt") NAME(s_b64encode, "b64encode") NAME(s_b64decode, "b64decode")
    NAME(s_generate, "generate") NAME(s_exportKey, "exportKey") NAME(s_publickey, "publickey") NAME(s_RsaKey, "RsaKey")
#undef NAME
    if (!(int_8 = PyLong_FromLong(8))) return nullptr;
    PyObject *fmt = PyUnicode_InternFromString("format");
    if (!fmt || !(kw_format = PyTuple_Pack(1, fmt))) return nullptr;
    return PyModule_Create(&def);
}
