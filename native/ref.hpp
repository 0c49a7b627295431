// Ref: one owned reference to a Python object. The type says who owns what:
// steal() adopts a new reference, borrow() takes one of its own, release()
// hands the reference to the caller. Everything else is released on scope exit,
// so error paths are plain early returns.
#ifndef CORVENIC_REF_HPP
#define CORVENIC_REF_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvenic {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }

    Ref &operator=(Ref other) noexcept {
        PyObject *old = p_;
        p_ = other.p_;
        other.p_ = old;
        return *this;
    }

    // Adopts a new reference (or NULL from a failed API call).
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Takes a reference of its own to a borrowed object.
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Gives up ownership: the caller now holds the reference.
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// A Ref held by the process-wide state, read far more often than it is set,
// so it passes as the object it holds. Set it by assigning a Ref.
class Held : public Ref {
public:
    Held() noexcept = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    Held &operator=(Ref other) noexcept {
        Ref::operator=(static_cast<Ref &&>(other));
        return *this;
    }
    operator PyObject *() const noexcept { return get(); }
};

// Storage for an object that lives as long as the process and whose
// destructor never runs: the Refs in it are let go by explicit transitions
// while the interpreter runs, never by a static destructor after it has
// finalised.
template <typename T>
union Forever {
    T value;
    Forever() : value() {}
    ~Forever() {}
};

}  // namespace corvenic

#endif
