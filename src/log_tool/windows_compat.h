// What tolvane-log takes from POSIX and the Windows C library (MinGW-w64's
// msvcrt) names otherwise or lacks, for its Windows build, which includes
// this before every file. Nothing here changes what the program does.
#pragma once

#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

// The descriptors of a log are read as bytes, never as text (which would
// take each CR LF for a line feed and stop at a Ctrl+Z); the program starts
// no other, so inheriting is no matter.
#ifndef O_CLOEXEC
#define O_CLOEXEC O_BINARY
#endif
// Reading a file never waits on Windows; there are no sockets among files.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(mode) false
#endif
#define POSIX_FADV_SEQUENTIAL 0
inline int posix_fadvise(int /*descriptor*/, long /*offset*/, long /*length*/, int /*advice*/) { return 0; }

inline std::tm* localtime_r(const std::time_t* seconds, std::tm* out) {
    return localtime_s(out, seconds) == 0 ? out : nullptr;
}
inline std::tm* gmtime_r(const std::time_t* seconds, std::tm* out) {
    return gmtime_s(out, seconds) == 0 ? out : nullptr;
}
inline std::time_t timegm(std::tm* tm) { return _mkgmtime(tm); }

inline void* memmem(const void* haystack, std::size_t size, const void* needle, std::size_t length) {
    const auto* at = static_cast<const unsigned char*>(haystack);
    if (length == 0) {
        return const_cast<unsigned char*>(at);
    }
    for (; size >= length; ++at, --size) {
        if (std::memcmp(at, needle, length) == 0) {
            return const_cast<unsigned char*>(at);
        }
    }
    return nullptr;
}

// As POSIX's: reads at `offset` and leaves the descriptor's position as it was.
inline long long pread(int descriptor, void* buffer, std::size_t count, long long offset) {
    const long long was = _lseeki64(descriptor, 0, SEEK_CUR);
    if (was < 0 || _lseeki64(descriptor, offset, SEEK_SET) < 0) {
        return -1;
    }
    const int got = _read(descriptor, buffer, static_cast<unsigned>(count));
    (void)_lseeki64(descriptor, was, SEEK_SET);
    return got;
}
