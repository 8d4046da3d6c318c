#include "log_tool/log_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "protocol/shown_bytes.h"

namespace tolvane {
namespace {

// Large enough that a full scan costs few system calls.
std::array<char, std::size_t{1} << 20> buffer;

int OpenSource(const std::string& source) {
    if (source == "-") {
        return STDIN_FILENO;
    }
    return open(source.c_str(), O_RDONLY | O_CLOEXEC);
}

const char* FileKind(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

// How long a followed file has been missing before that is said: a
// rotation leaves no file under the name for a moment.
constexpr int kMissingPauses = 5;

}  // namespace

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

void SayCannotRead(const std::string& what, int error) {
    (void)std::fprintf(stderr, "tolvane-log: cannot read %s: %s%s\n", ShownBytes(what).c_str(), std::strerror(error),
                       error == EACCES ? " (the service's log is for root and the group _tolvane-log)"
                                       : "");
}

int OpenRegularFile(const std::string& path, bool mayBeMissing) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0 && errno == ENOENT && mayBeMissing) {
        return -2;
    }
    if (descriptor < 0) {
        SayCannotRead(path, errno);
        return -1;
    }
    struct stat file {};
    if (fstat(descriptor, &file) != 0) {
        SayCannotRead(path, errno);
        close(descriptor);
        return -1;
    }
    if (!S_ISREG(file.st_mode)) {
        (void)std::fprintf(stderr, "tolvane-log: %s is %s, not a file of the log: refused\n",
                           ShownBytes(path).c_str(), FileKind(file.st_mode));
        close(descriptor);
        return -1;
    }
    return descriptor;
}

void BeginSource(BlockReader& reader) {
    reader.lineNumber = 0;
    reader.ownLines = 0;
    reader.foreignLines = 0;
    reader.leadingForeignLines = 0;
    reader.firstForeignLine = 0;
    reader.crlfLines = 0;
}

int JudgeSource(const BlockReader& reader, const std::string& source, bool mayStartWithin) {
    const std::string shown = source == "-" ? "standard input" : ShownBytes(source);
    if (reader.crlfLines != 0) {
        (void)std::fprintf(stderr,
                           "tolvane-log: %s: its lines end in CR LF, as in a log converted for Windows; %llu of "
                           "them would be the server's with LF alone: convert it back (dos2unix) to read it\n",
                           shown.c_str(), static_cast<unsigned long long>(reader.crlfLines));
        return -1;
    }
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

void FollowPause() {
    const timespec pause{0, 200'000'000};
    (void)nanosleep(&pause, nullptr);
}

void MarkRead(int descriptor, ReadMark& mark) {
    mark.length = 0;
    mark.at = lseek(descriptor, 0, SEEK_CUR);
    if (mark.at <= 0) {
        mark.at = mark.at < 0 ? 0 : mark.at;
        return;
    }
    const auto length = static_cast<std::size_t>(std::min<off_t>(mark.at, static_cast<off_t>(mark.bytes.size())));
    const ssize_t got = pread(descriptor, mark.bytes.data(), length, mark.at - static_cast<off_t>(length));
    mark.length = got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool Rewritten(int descriptor, const ReadMark& mark) {
    struct stat file {};
    if (fstat(descriptor, &file) != 0) {
        return false;
    }
    if (file.st_size < mark.at) {
        return true;
    }
    std::array<char, 32> now{};
    const ssize_t got = pread(descriptor, now.data(), mark.length, mark.at - static_cast<off_t>(mark.length));
    return got >= 0 && (static_cast<std::size_t>(got) != mark.length ||
                        std::memcmp(now.data(), mark.bytes.data(), mark.length) != 0);
}

int ReadSources(BlockReader& reader, const std::vector<std::string>& sources, int* following) {
    int status = 0;
    if (following != nullptr) {
        *following = -1;
    }
    for (const std::string& source : sources) {
        const bool followed = following != nullptr && &source == &sources.back();
        // A file that is followed must be one: a FIFO would never end.
        const int descriptor = followed && source != "-" ? OpenRegularFile(source) : OpenSource(source);
        if (descriptor < 0) {
            if (!followed) {
                SayCannotRead(source, errno);
            }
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
        if (JudgeSource(reader, source, false) != 0) {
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
    const std::string shown = ShownBytes(source);
    struct stat held {};
    if (fstat(descriptor, &held) != 0) {
        SayCannotRead(source, errno);
        return -1;
    }
    int missing = 0;
    ReadMark mark;
    for (;;) {
        if (Drain(reader, descriptor) != 0) {
            SayCannotRead(source, errno);
            return -1;
        }
        MarkRead(descriptor, mark);
        idle(reader);
        FollowPause();
        struct stat now {};
        if (stat(source.c_str(), &now) != 0) {
            if (++missing == kMissingPauses) {
                (void)std::fprintf(stderr, "tolvane-log: %s was removed: waiting for it to come back\n", shown.c_str());
            }
            continue;
        }
        const bool replaced = now.st_ino != held.st_ino || now.st_dev != held.st_dev;
        if (!replaced) {
            if (Rewritten(descriptor, mark)) {
                (void)std::fprintf(stderr, "tolvane-log: %s was truncated: reading it again from its start\n",
                                   shown.c_str());
                EndSource(reader);
                (void)lseek(descriptor, 0, SEEK_SET);
                BeginSource(reader);
            }
            missing = 0;
            continue;
        }
        // Another file under the name: what came into the old one before it
        // went is read first, then the new one from its start.
        const int next = OpenRegularFile(source, true);
        if (next == -2) {
            continue;  // gone again: look once more
        }
        if (next < 0) {
            return -1;
        }
        if (fstat(next, &held) != 0) {
            SayCannotRead(source, errno);
            close(next);
            return -1;
        }
        (void)Drain(reader, descriptor);
        EndSource(reader);
        close(descriptor);
        if (missing >= kMissingPauses) {
            (void)std::fprintf(stderr, "tolvane-log: %s is there again: following it\n", shown.c_str());
        }
        missing = 0;
        descriptor = next;
        BeginSource(reader);
    }
}

}  // namespace tolvane
