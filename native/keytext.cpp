#include "keytext.hpp"

#include <cstring>

#include "secret.hpp"

namespace corvenic {

namespace {

constexpr Py_ssize_t kUnbounded = PY_SSIZE_T_MAX / 2;

// More header lines than this in a PEM text: not read (each costs a pass
// over the rest of the text).
constexpr int kMostHeaderLines = 16;

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool starts_with(const unsigned char *text, Py_ssize_t len, const char *prefix) {
    Py_ssize_t n = (Py_ssize_t)std::strlen(prefix);
    return len >= n && std::memcmp(text, prefix, (size_t)n) == 0;
}

// The value of a Base64 character, or -1, by arithmetic alone: no table
// indexed by the character, no branch on it.
int base64_value(int c) {
    int v = -1;
    v += (((0x40 - c) & (c - 0x5b)) >> 8) & (c - 64);  // A-Z
    v += (((0x60 - c) & (c - 0x7b)) >> 8) & (c - 70);  // a-z
    v += (((0x2f - c) & (c - 0x3a)) >> 8) & (c + 5);   // 0-9
    v += (((0x2a - c) & (c - 0x2c)) >> 8) & 63;        // +
    v += (((0x2e - c) & (c - 0x30)) >> 8) & 64;        // /
    return v;
}

// The octets of a key structure: DER as the text holds it, or Base64
// decoded only as far as asked, a group of four characters at a time, so
// that nothing past the octets asked for is read (but the rest of the group
// that holds the last of them).
class Octets {
public:
    explicit Octets(const unsigned char *der, Py_ssize_t len) : raw_(der), have_(len) {}
    Octets(const unsigned char *b64, const unsigned char *end) : p_(b64), end_(end) {}
    ~Octets() { PyMem_Free(buf_); }
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;

    // Octets [at, at + count), or nullptr when there are fewer. Pointers
    // stay valid as long as this object.
    const unsigned char *get(Py_ssize_t at, Py_ssize_t count) {
        if (at < 0 || count < 0 || at > kUnbounded - count) return nullptr;
        if (raw_ != nullptr) return at + count <= have_ ? raw_ + at : nullptr;
        if (buf_ == nullptr && !allocate()) return nullptr;
        while (have_ < at + count) {
            if (!decode_group()) return nullptr;
        }
        return buf_ + at;
    }

private:
    bool allocate() {
        buf_ = static_cast<unsigned char *>(PyMem_Malloc((size_t)(end_ - p_) / 4 * 3 + 3));
        return buf_ != nullptr;
    }

    bool decode_group() {
        if (done_) return false;
        int v[4];
        int got = 0, pad = 0;
        while (got < 4) {
            if (p_ == end_) {
                done_ = true;
                return false;
            }
            unsigned char c = *p_++;
            if (is_space(c)) continue;
            if (c == '=') {
                ++pad;
                v[got++] = 0;
                continue;
            }
            int x = base64_value(c);
            if (x < 0 || pad > 0) {
                done_ = true;
                return false;
            }
            v[got++] = x;
        }
        if (pad > 2) {
            done_ = true;
            return false;
        }
        uint32_t acc = (uint32_t)v[0] << 18 | (uint32_t)v[1] << 12 | (uint32_t)v[2] << 6 |
                       (uint32_t)v[3];
        unsigned char group[3] = {(unsigned char)(acc >> 16), (unsigned char)(acc >> 8),
                                  (unsigned char)acc};
        for (int i = 0; i < 3 - pad; ++i) buf_[have_++] = group[i];
        if (pad > 0) done_ = true;
        return true;
    }

    const unsigned char *raw_ = nullptr;
    const unsigned char *p_ = nullptr, *end_ = nullptr;
    unsigned char *buf_ = nullptr;
    Py_ssize_t have_ = 0;
    bool done_ = false;
};

struct Span {
    const unsigned char *p = nullptr;
    Py_ssize_t len = 0;
};

// A DER element: where its content starts and how long it is.
struct Element {
    Py_ssize_t content = 0, length = 0;
    Py_ssize_t end() const { return content + length; }
};

// The element of tag `tag` at `at`, which must end by `limit`.
bool element(Octets &o, Py_ssize_t at, Py_ssize_t limit, unsigned char tag, Element &out) {
    const unsigned char *h = o.get(at, 2);
    if (h == nullptr || h[0] != tag) return false;
    Py_ssize_t length = h[1], header = 2;
    if (h[1] >= 0x80) {
        int count = h[1] & 0x7f;
        if (count < 1 || count > 3) return false;
        const unsigned char *l = o.get(at + 2, count);
        if (l == nullptr) return false;
        length = 0;
        for (int i = 0; i < count; ++i) length = length << 8 | l[i];
        header += count;
    }
    if (length > limit - at - header) return false;
    out.content = at + header;
    out.length = length;
    return true;
}

// An INTEGER's content octets.
bool integer(Octets &o, Py_ssize_t at, Py_ssize_t limit, Span &value, Py_ssize_t &end) {
    Element el;
    if (!element(o, at, limit, 0x02, el) || el.length < 1) return false;
    value.p = o.get(el.content, el.length);
    value.len = el.length;
    end = el.end();
    return value.p != nullptr;
}

// INTEGER n, INTEGER e from `at`; `end` is where e ends.
bool n_and_e(Octets &o, Py_ssize_t at, Py_ssize_t limit, Span &n, Span &e, Py_ssize_t &end) {
    Py_ssize_t after_n;
    return integer(o, at, limit, n, after_n) && integer(o, after_n, limit, e, end);
}

// INTEGER 0 at `at`: a version number; `end` is where it ends.
bool version_zero(Octets &o, Py_ssize_t at, Py_ssize_t limit, Py_ssize_t &end) {
    Span v;
    return integer(o, at, limit, v, end) && v.len == 1 && v.p[0] == 0;
}

// RSAPrivateKey: SEQUENCE { INTEGER 0, INTEGER n, INTEGER e, ... }, read as
// far as e.
bool rsa_private_key(Octets &o, Py_ssize_t at, Py_ssize_t limit, Span &n, Span &e) {
    Element seq;
    Py_ssize_t after_version, end;
    return element(o, at, limit, 0x30, seq) && version_zero(o, seq.content, seq.end(), after_version) &&
           n_and_e(o, after_version, seq.end(), n, e, end);
}

// RSAPublicKey: SEQUENCE { INTEGER n, INTEGER e }, nothing more.
bool rsa_public_key(Octets &o, Py_ssize_t at, Py_ssize_t limit, Span &n, Span &e) {
    Element seq;
    Py_ssize_t end;
    return element(o, at, limit, 0x30, seq) && n_and_e(o, seq.content, seq.end(), n, e, end) &&
           end == seq.end();
}

// AlgorithmIdentifier of rsaEncryption (1.2.840.113549.1.1.1); `end` is
// where it ends.
bool rsa_algorithm(Octets &o, Py_ssize_t at, Py_ssize_t limit, Py_ssize_t &end) {
    static const unsigned char oid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                        0xf7, 0x0d, 0x01, 0x01, 0x01};
    Element seq;
    if (!element(o, at, limit, 0x30, seq) || seq.length < (Py_ssize_t)sizeof oid) return false;
    const unsigned char *p = o.get(seq.content, sizeof oid);
    end = seq.end();
    return p != nullptr && std::memcmp(p, oid, sizeof oid) == 0;
}

// The DER forms: RSAPrivateKey, PrivateKeyInfo (PKCS #8), RSAPublicKey and
// SubjectPublicKeyInfo.
bool der_numbers(Octets &o, Span &n, Span &e, bool &is_private) {
    Element top;
    if (!element(o, 0, kUnbounded, 0x30, top)) return false;
    const unsigned char *first = o.get(top.content, 1);
    if (first == nullptr) return false;
    if (*first == 0x30) {  // SubjectPublicKeyInfo
        Py_ssize_t after_algorithm;
        Element bits;
        const unsigned char *unused;
        is_private = false;
        return rsa_algorithm(o, top.content, top.end(), after_algorithm) &&
               element(o, after_algorithm, top.end(), 0x03, bits) && bits.length > 1 &&
               (unused = o.get(bits.content, 1)) != nullptr && *unused == 0 &&
               rsa_public_key(o, bits.content + 1, bits.end(), n, e);
    }
    Py_ssize_t after_version;
    if (!version_zero(o, top.content, top.end(), after_version)) {
        is_private = false;
        return rsa_public_key(o, 0, kUnbounded, n, e);
    }
    is_private = true;
    const unsigned char *next = o.get(after_version, 1);
    if (next == nullptr) return false;
    if (*next == 0x02) return rsa_private_key(o, 0, kUnbounded, n, e);
    Py_ssize_t after_algorithm;
    Element key;
    return rsa_algorithm(o, after_version, top.end(), after_algorithm) &&
           element(o, after_algorithm, top.end(), 0x04, key) &&
           rsa_private_key(o, key.content, key.end(), n, e);
}

// An SSH string (a 32-bit big-endian length, then the octets) at `at`.
bool ssh_string(Octets &o, Py_ssize_t &at, Span &out) {
    const unsigned char *l = o.get(at, 4);
    if (l == nullptr) return false;
    Py_ssize_t len = (Py_ssize_t)((uint32_t)l[0] << 24 | (uint32_t)l[1] << 16 |
                                  (uint32_t)l[2] << 8 | (uint32_t)l[3]);
    out.p = o.get(at + 4, len);
    out.len = len;
    at += 4 + len;
    return out.p != nullptr;
}

bool ssh_string_is(Octets &o, Py_ssize_t &at, const char *expected) {
    Span s;
    return ssh_string(o, at, s) && s.len == (Py_ssize_t)std::strlen(expected) &&
           std::memcmp(s.p, expected, (size_t)s.len) == 0;
}

// The public key blob of an OpenSSH line: "ssh-rsa", e, n.
bool openssh_public(Octets &o, Span &n, Span &e) {
    Py_ssize_t at = 0;
    return ssh_string_is(o, at, "ssh-rsa") && ssh_string(o, at, e) && ssh_string(o, at, n);
}

// An unencrypted openssh-key-v1 key, read as far as n and e of its private
// section, the numbers the dependency builds the key from.
bool openssh_private(Octets &o, Span &n, Span &e) {
    static const char magic[] = "openssh-key-v1";  // and its NUL
    const unsigned char *m = o.get(0, sizeof magic);
    if (m == nullptr || std::memcmp(m, magic, sizeof magic) != 0) return false;
    Py_ssize_t at = sizeof magic;
    Span skipped;
    const unsigned char *count;
    if (!ssh_string_is(o, at, "none") || !ssh_string(o, at, skipped) ||
        !ssh_string(o, at, skipped) || (count = o.get(at, 4)) == nullptr ||
        std::memcmp(count, "\0\0\0\1", 4) != 0) {
        return false;
    }
    at += 4;
    if (!ssh_string(o, at, skipped)) return false;  // the public key
    at += 4 + 8;  // the private section's length, then its two check numbers
    return ssh_string_is(o, at, "ssh-rsa") && ssh_string(o, at, n) && ssh_string(o, at, e);
}

// Where the Base64 body of a PEM text starts: after the BEGIN line and any
// header lines (lines with a colon). Whether a line has a colon is found by
// reading the rest of the text alike, so that a line of the body (which may
// be the whole body) is never branched on.
const unsigned char *pem_body(const unsigned char *text, Py_ssize_t len) {
    const unsigned char *end = text + len;
    const unsigned char *p = text;
    while (p < end && *p != '\n') ++p;  // the BEGIN line
    const unsigned char *line_end = p;
    while (line_end > text && is_space(line_end[-1])) --line_end;
    if (p == end || line_end - text < 16 || std::memcmp(line_end - 5, "-----", 5) != 0) {
        return nullptr;
    }
    ++p;
    for (int headers = 0; headers <= kMostHeaderLines; ++headers) {
        uint32_t in_line = 1, colon = 0;
        Py_ssize_t length = 0;
        for (const unsigned char *q = p; q < end; ++q) {
            in_line &= ct_equal_octet(*q, '\n') ^ 1u;
            colon |= in_line & ct_equal_octet(*q, ':');
            length += (Py_ssize_t)in_line;
        }
        if (declassify(colon) == 0) return p;
        p += declassify(length) + 1;
        if (p >= end) return nullptr;
    }
    return nullptr;
}

Ref int_from(const Span &s) {
    return Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyLong_Type),
                                          "from_bytes", "y#s",
                                          reinterpret_cast<const char *>(s.p), s.len, "big"));
}

}  // namespace

int public_numbers(const unsigned char *text, Py_ssize_t len, PublicNumbers &out) {
    Span n, e;
    out.is_private = false;
    // Made while the octets that n and e point into still exist.
    auto numbers = [&](bool found) {
        if (!found) return 0;
        out.n = int_from(n);
        if (!out.n) return -1;
        out.e = int_from(e);
        return out.e ? 1 : -1;
    };
    // The forms in the order RSA.importKey tries them.
    if (starts_with(text, len, "-----BEGIN ")) {
        const unsigned char *body = pem_body(text, len);
        if (body == nullptr) return 0;
        Octets o(body, text + len);
        if (starts_with(text, len, "-----BEGIN OPENSSH PRIVATE KEY")) {
            out.is_private = true;
            return numbers(openssh_private(o, n, e));
        }
        return numbers(der_numbers(o, n, e, out.is_private));
    }
    if (starts_with(text, len, "ssh-rsa ")) {
        const unsigned char *field = text + 8, *end = field;
        while (end < text + len && *end != ' ') ++end;
        while (end > field && (end[-1] == '\r' || end[-1] == '\n')) --end;
        Octets o(field, end);
        return numbers(openssh_public(o, n, e));
    }
    if (len > 0 && text[0] == 0x30) {
        Octets o(text, len);
        return numbers(der_numbers(o, n, e, out.is_private));
    }
    return 0;
}

}  // namespace corvenic
