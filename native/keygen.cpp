// Key generation and public-key derivation: two calls into the dependency
// each, through the module global RSA, results returned untouched.
#include "methods.hpp"

namespace corvenic {

PyObject *generate_rsa_private(MethodFrame *frame, PyObject *length, PyObject *export_format) {
    frame->at(gen_private::generate);
    Ref rsa = global(frame->globals, state.names.RSA);
    if (!rsa) return nullptr;
    Ref private_key = call_method1(rsa.get(), state.names.generate, length);
    if (!private_key) return nullptr;

    frame->at(gen_private::export_);
    Ref private_pem = call_export_key(private_key.get(), export_format);
    if (!private_pem) return nullptr;

    frame->at(gen_private::return_);
    return PyTuple_Pack(2, private_key.get(), private_pem.get());
}

PyObject *generate_rsa_public(MethodFrame *frame, PyObject *private_key, PyObject *export_format) {
    if (!optimize_flag()) {
        frame->at(gen_public::assert_);
        Ref key_class = global_attr(frame->globals, state.names.RSA, state.names.RsaKey);
        if (!key_class) return nullptr;
        int is_key = PyObject_IsInstance(private_key, key_class.get());
        if (is_key < 0) return nullptr;
        if (is_key == 0) return assertion_failed();
    }

    frame->at(gen_public::publickey);
    Ref public_key = call_method0(private_key, state.names.publickey);
    if (!public_key) return nullptr;

    frame->at(gen_public::export_);
    Ref public_openssh = call_export_key(public_key.get(), export_format);
    if (!public_openssh) return nullptr;

    frame->at(gen_public::return_);
    return PyTuple_Pack(2, public_key.get(), public_openssh.get());
}

}  // namespace corvenic
