#include "log_tool/log_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "log_tool/tai_stamp.h"
#include "protocol/shown_bytes.h"

namespace tolvane {
namespace {

// How long "current" has been missing before that is said: a rotation
// leaves no file under the name for a moment.
constexpr int kMissingPauses = 5;

bool IsClosedLogFile(std::string_view name) {
    if (name.size() != kClosedNameLength || name[0] != '@' || name[kStampLength] != '.' ||
        (name.back() != 's' && name.back() != 'u')) {
        return false;
    }
    // The label's 24 digits, as a line's stamp would carry them.
    std::array<char, kStampLength + 2> line{};
    std::memcpy(line.data(), name.data(), kStampLength);
    line[kStampLength] = ' ';
    line[kStampLength + 1] = 'x';
    std::string_view stamp;
    std::string_view body;
    return SplitStamp(std::string_view(line.data(), line.size()), stamp, body);
}

std::string PathOf(const std::string& folder, const ClosedName& name) {
    std::string path = folder;
    path += '/';
    path.append(name.data(), name.size());
    return path;
}

bool Consumed(const FolderReading& reading, const struct stat& file) {
    return std::any_of(reading.consumed.begin(), reading.consumed.end(), [&](const auto& seen) {
        return seen[0] == file.st_dev && seen[1] == file.st_ino && seen[1] != 0;
    });
}

void Consume(FolderReading& reading, std::uint64_t device, std::uint64_t inode) {
    reading.consumed[reading.consumedNext] = {device, inode};
    reading.consumedNext = (reading.consumedNext + 1) % reading.consumed.size();
}

// The source ends: its last line, if cut, is torn; what it held is judged.
int EndOne(BlockReader& reader, FolderReading& reading, const std::string& path) {
    EndSource(reader);
    const int judged = JudgeSource(reader, path, reading.firstSource);
    reading.firstSource = false;
    return judged;
}

// The held "current" has left its name: read to its end, and closed.
int FinishHeld(BlockReader& reader, FolderReading& reading) {
    const std::string path = reading.folder + "/current";
    int status = Drain(reader, reading.held) == 0 ? 0 : -1;
    if (status != 0) {
        SayCannotRead(path, errno);
    }
    if (EndOne(reader, reading, path) != 0) {
        status = -1;
    }
    close(reading.held);
    reading.held = -1;
    Consume(reading, reading.heldDevice, reading.heldInode);
    return status;
}

}  // namespace

ClosedName JustBefore(const ClosedName& name) {
    ClosedName before = name;
    before.back() = '\0';  // below ".s" and ".u" of the same label, above every earlier label
    return before;
}

int ScanClosedFiles(const std::string& folder, const ClosedFilter& filter, std::size_t most,
                    std::vector<ClosedName>& names, FolderCount& count) {
    names.clear();
    count = FolderCount{};
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        SayCannotRead("the log folder " + folder, errno);
        return -1;
    }
    // A heap of the names kept so far: its top is the one to give up first.
    const auto first = [&filter](const ClosedName& a, const ClosedName& b) { return filter.newest ? b < a : a < b; };
    errno = 0;
    // readdir_r is deprecated, and one thread reads this folder.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "current") {
            count.current = true;
            continue;
        }
        if (name == "." || name == "..") {
            continue;
        }
        if (!IsClosedLogFile(name)) {
            ++count.others;
            continue;
        }
        ++count.closed;
        ClosedName closed{};
        std::memcpy(closed.data(), name.data(), closed.size());
        if (!filter.newest && !(filter.after < closed)) {
            continue;
        }
        std::int64_t closedAt = 0;
        if (filter.hasSince && StampNanoseconds(std::string_view(closed.data(), kStampLength), closedAt) == 0 &&
            closedAt < filter.since) {
            continue;
        }
        if (names.size() == most) {
            if (!first(closed, names.front())) {
                continue;
            }
            std::pop_heap(names.begin(), names.end(), first);
            names.back() = closed;
        } else {
            names.push_back(closed);
        }
        std::push_heap(names.begin(), names.end(), first);
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        SayCannotRead("the log folder " + folder, error);
        return -1;
    }
    std::sort(names.begin(), names.end());
    return 0;
}

int CatchUpFolder(BlockReader& reader, FolderReading& reading, bool& fatal) {
    fatal = false;
    int status = 0;
    const std::string currentPath = reading.folder + "/current";

    // "current" first, unread: a file closed meanwhile is older than it.
    int next = -1;
    struct stat nextFile {};
    struct stat now {};
    if (stat(currentPath.c_str(), &now) == 0) {
        if (reading.held < 0 || now.st_ino != reading.heldInode || now.st_dev != reading.heldDevice) {
            next = OpenRegularFile(currentPath, true);
            if (next == -1) {
                fatal = true;
                return -1;
            }
            if (next >= 0 && fstat(next, &nextFile) != 0) {
                close(next);
                next = -1;
            }
        }
        if (reading.missingPauses >= kMissingPauses) {
            (void)std::fprintf(stderr, "tolvane-log: %s is there again: following it\n",
                               ShownBytes(currentPath).c_str());
        }
        reading.missingPauses = 0;
    } else if (reading.held >= 0 && ++reading.missingPauses == kMissingPauses) {
        (void)std::fprintf(stderr, "tolvane-log: %s was removed: waiting for it to come back\n",
                           ShownBytes(currentPath).c_str());
    }

    // Every file closed since the last look, a batch at a time.
    std::vector<ClosedName> names;
    names.reserve(reading.batch);
    std::uint64_t gone = 0;
    bool firstBatch = true;
    for (;;) {
        FolderCount count;
        if (ScanClosedFiles(reading.folder, reading.filter, reading.batch, names, count) != 0) {
            if (next >= 0) {
                close(next);
            }
            fatal = true;
            return -1;
        }
        if (firstBatch && !reading.looked) {
            reading.count = count;
            reading.looked = true;
        }
        firstBatch = false;
        for (const ClosedName& name : names) {
            reading.filter.after = name;
            const std::string path = PathOf(reading.folder, name);
            const int descriptor = OpenRegularFile(path, true);
            if (descriptor == -2) {
                ++gone;  // removed, the oldest, before it could be read
                continue;
            }
            if (descriptor < 0) {
                status = -1;
                continue;
            }
            struct stat file {};
            (void)fstat(descriptor, &file);
            if (reading.held >= 0 && file.st_ino == reading.heldInode && file.st_dev == reading.heldDevice) {
                close(descriptor);
                if (FinishHeld(reader, reading) != 0) {
                    status = -1;
                }
                continue;
            }
            if (Consumed(reading, file)) {
                close(descriptor);
                continue;
            }
            if (next >= 0 && file.st_ino == nextFile.st_ino && file.st_dev == nextFile.st_dev) {
                // "current" was closed since it was opened: read as the closed file it now is.
                close(next);
                next = -1;
            }
            (void)posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
            BeginSource(reader);
            if (Drain(reader, descriptor) != 0) {
                SayCannotRead(path, errno);
                status = -1;
            }
            if (EndOne(reader, reading, path) != 0) {
                status = -1;
            }
            close(descriptor);
        }
        if (names.size() < reading.batch) {
            break;
        }
    }
    if (gone != 0) {
        (void)std::fprintf(stderr, "tolvane-log: %s: %llu file%s removed before %s could be read: what %s held is missing\n",
                           ShownBytes(reading.folder).c_str(), static_cast<unsigned long long>(gone),
                           gone == 1 ? " was" : "s were", gone == 1 ? "it" : "they", gone == 1 ? "it" : "they");
    }

    if (next >= 0) {
        if (reading.held >= 0 && FinishHeld(reader, reading) != 0) {
            status = -1;
        }
        reading.held = next;
        reading.heldDevice = nextFile.st_dev;
        reading.heldInode = nextFile.st_ino;
        (void)posix_fadvise(next, 0, 0, POSIX_FADV_SEQUENTIAL);
        BeginSource(reader);
    } else if (reading.held >= 0) {
        if (Rewritten(reading.held, reading.heldMark)) {
            (void)std::fprintf(stderr, "tolvane-log: %s was truncated: reading it again from its start\n",
                               ShownBytes(currentPath).c_str());
            EndSource(reader);
            (void)lseek(reading.held, 0, SEEK_SET);
            BeginSource(reader);
        }
    }
    if (reading.held >= 0) {
        if (Drain(reader, reading.held) != 0) {
            SayCannotRead(currentPath, errno);
            status = -1;
        }
        MarkRead(reading.held, reading.heldMark);
    }
    return status;
}

int EndFolder(BlockReader& reader, FolderReading& reading) {
    if (reading.held < 0) {
        return 0;
    }
    const int status = EndOne(reader, reading, reading.folder + "/current");
    close(reading.held);
    reading.held = -1;
    return status;
}

int FollowFolder(BlockReader& reader, FolderReading& reading, IdleCall idle) {
    for (;;) {
        idle(reader);
        FollowPause();
        bool fatal = false;
        (void)CatchUpFolder(reader, reading, fatal);
        if (fatal) {
            return -1;
        }
    }
}

}  // namespace tolvane
