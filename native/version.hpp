// The import-time version check, free of the Python API so that a test program
// can exercise the very comparison that the exec slot makes.
#ifndef CORVENIC_VERSION_HPP
#define CORVENIC_VERSION_HPP

#include <cstddef>
#include <cstdio>

namespace corvenic {

// The leading "major.minor" of a version string such as "3.12.1 (main, ...)",
// copied into `out`. Returns false when the string does not start that way.
inline bool runtime_major_minor(const char *version, int *major, int *minor, char *out,
                                std::size_t out_size) {
    int parts[2] = {0, 0};
    const char *p = version;
    for (int i = 0; i < 2; ++i) {
        if (i == 1) {
            if (*p != '.') return false;
            ++p;
        }
        if (*p < '0' || *p > '9') return false;
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            if (value > 9999) return false;
            value = value * 10 + (*p - '0');
            ++p;
        }
        parts[i] = value;
    }
    *major = parts[0];
    *minor = parts[1];
    std::snprintf(out, out_size, "%.*s", (int)(p - version), version);
    return true;
}

// True when the running interpreter's version string names the same major and
// minor version as the headers the module was built against. `runtime` gets
// the running "major.minor" (or as much of the string as identifies it).
inline bool versions_match(const char *version, int built_major, int built_minor,
                           char *runtime, std::size_t runtime_size) {
    int major = 0, minor = 0;
    if (!runtime_major_minor(version, &major, &minor, runtime, runtime_size)) {
        std::snprintf(runtime, runtime_size, "%.20s", version);
        return false;
    }
    return major == built_major && minor == built_minor;
}

}  // namespace corvenic

#endif
