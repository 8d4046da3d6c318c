#include "log_tool/log_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "log_tool/tai_stamp.h"
#include "protocol/shown_bytes.h"

namespace tolvane {
namespace {

// Large enough that a full scan costs few system calls.
std::array<char, std::size_t{1} << 20> buffer;

bool IsClosedLogFile(std::string_view name) {
    if (name.size() != kStampLength + 2 || name[0] != '@' || name[kStampLength] != '.' ||
        (name.back() != 's' && name.back() != 'u')) {
        return false;
    }
    std::string_view stamp;
    std::string_view body;
    const std::string line = std::string(name.substr(0, kStampLength)) + " ";
    return SplitStamp(line, stamp, body);
}

// The Windows service's rotated files: "server.N.log", N from 1 to 999
// without a leading zero; 0 for any other name.
unsigned WindowsLogFileNumber(std::string_view name) {
    constexpr std::string_view kStart = "server.";
    constexpr std::string_view kEnd = ".log";
    if (name.size() <= kStart.size() + kEnd.size() || name.size() > kStart.size() + 3 + kEnd.size() ||
        name.substr(0, kStart.size()) != kStart || name.substr(name.size() - kEnd.size()) != kEnd ||
        name[kStart.size()] == '0') {
        return 0;
    }
    unsigned number = 0;
    for (const char c : name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size())) {
        if (c < '0' || c > '9') {
            return 0;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number;
}

void SayCannotRead(const std::string& what, int error) {
    (void)std::fprintf(stderr, "tolvane-log: cannot read %s: %s%s\n", ShownBytes(what).c_str(), std::strerror(error),
                       error == EACCES ? " (the service's log is for root and the group _tolvane-log)"
                                       : "");
}

// Reads what `descriptor` holds now into the reader; -1 on a read error.
int Drain(BlockReader& reader, int descriptor) {
    for (;;) {
        const ssize_t count = read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return -1;
        }
        if (count == 0) {
            return 0;
        }
        FeedBytes(reader, buffer.data(), static_cast<std::size_t>(count));
    }
}

int OpenSource(const std::string& source) {
    if (source == "-") {
        return STDIN_FILENO;
    }
    return open(source.c_str(), O_RDONLY | O_CLOEXEC);
}

void BeginSource(BlockReader& reader) {
    reader.lineNumber = 0;
    reader.ownLines = 0;
    reader.foreignLines = 0;
    reader.leadingForeignLines = 0;
    reader.firstForeignLine = 0;
}

// What the reader passed over in `source`; -1 when that was all of it. The
// first lines of the oldest file of a folder may be the end of a block whose
// start was rotated away: those are not counted.
int JudgeSource(const BlockReader& reader, const std::string& source, bool mayStartWithin) {
    const std::string shown = source == "-" ? "standard input" : ShownBytes(source);
    if (reader.foreignLines != 0 && reader.ownLines == 0) {
        (void)std::fprintf(stderr, "tolvane-log: %s is not a log of the Tolvane server: none of its %llu lines is one of the server's\n",
                           shown.c_str(), static_cast<unsigned long long>(reader.foreignLines));
        return -1;
    }
    const std::uint64_t leading = mayStartWithin ? 0 : reader.leadingForeignLines;
    const std::uint64_t passed = reader.foreignLines - reader.leadingForeignLines + leading;
    if (passed != 0) {
        const std::uint64_t first = leading != 0 ? 1 : reader.firstForeignLine;
        (void)std::fprintf(stderr, "tolvane-log: %s: %llu line%s passed over that %s not the server's, the first at line %llu\n",
                           shown.c_str(), static_cast<unsigned long long>(passed), passed == 1 ? "" : "s",
                           passed == 1 ? "is" : "are", static_cast<unsigned long long>(first));
    }
    return 0;
}

}  // namespace

int ListLogFolder(const std::string& folder, std::vector<std::string>& files) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        SayCannotRead("the log folder " + folder, errno);
        return -1;
    }
    std::vector<std::string> closed;
    std::vector<std::pair<unsigned, std::string>> numbered;
    bool current = false;
    bool windowsCurrent = false;
    errno = 0;
    // readdir_r is deprecated, and one thread reads this folder.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "current") {
            current = true;
        } else if (IsClosedLogFile(name)) {
            closed.emplace_back(name);
        } else if (name == "server.log") {
            windowsCurrent = true;
        } else if (const unsigned number = WindowsLogFileNumber(name); number != 0) {
            numbered.emplace_back(number, name);
        }
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        SayCannotRead("the log folder " + folder, error);
        return -1;
    }
    std::sort(closed.begin(), closed.end());
    for (const std::string& name : closed) {
        files.push_back(folder);
        files.back() += '/';
        files.back() += name;
    }
    if (current) {
        files.push_back(folder + "/current");
    }
    // server.1.log is the newest of the rotated files.
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [number, name] : numbered) {
        files.push_back(folder);
        files.back() += '/';
        files.back() += name;
    }
    if (windowsCurrent) {
        files.push_back(folder + "/server.log");
    }
    return 0;
}

int ReadSources(BlockReader& reader, const std::vector<std::string>& sources, bool folder, int* following) {
    int status = 0;
    if (following != nullptr) {
        *following = -1;
    }
    for (const std::string& source : sources) {
        const bool oldest = folder && &source == &sources.front();
        const bool followed = following != nullptr && &source == &sources.back();
        const int descriptor = OpenSource(source);
        if (descriptor < 0) {
            SayCannotRead(source, errno);
            status = -1;
            continue;
        }
        (void)posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
        BeginSource(reader);
        if (Drain(reader, descriptor) != 0) {
            SayCannotRead(source, errno);
            status = -1;
        }
        if (followed) {
            // Read on from here: a line still coming is not torn.
            *following = descriptor;
            continue;
        }
        EndSource(reader);
        if (JudgeSource(reader, source, oldest) != 0) {
            status = -1;
        }
        if (descriptor != STDIN_FILENO) {
            close(descriptor);
        }
    }
    return status;
}

int FollowSource(BlockReader& reader, const std::string& source, int descriptor, IdleCall idle) {
    if (source == "-" || descriptor < 0) {
        return 0;  // standard input was read to its end already
    }
    struct stat held {};
    if (fstat(descriptor, &held) != 0) {
        SayCannotRead(source, errno);
        return -1;
    }
    for (;;) {
        if (Drain(reader, descriptor) != 0) {
            SayCannotRead(source, errno);
            return -1;
        }
        idle(reader);
        const timespec pause{0, 200'000'000};
        (void)nanosleep(&pause, nullptr);
        struct stat now {};
        if (stat(source.c_str(), &now) == 0 && (now.st_ino != held.st_ino || now.st_dev != held.st_dev)) {
            // Rotated: what came into the old file before its close is read
            // first, then the new file from its start.
            const int next = open(source.c_str(), O_RDONLY | O_CLOEXEC);
            if (next < 0) {
                continue;  // in the middle of the rotation: try again
            }
            if (fstat(next, &held) != 0) {
                close(next);
                continue;
            }
            (void)Drain(reader, descriptor);
            EndSource(reader);
            close(descriptor);
            descriptor = next;
        }
    }
}

}  // namespace tolvane
