#include "service/log_pipe.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "log/log.h"

namespace tolvane {
namespace {

int stopDescriptor = -1;
bool stopAsked = false;
// A pipe (or a socket) takes at most this much from one write without
// blocking once poll has seen room in it: a pipe then has a free buffer.
bool chunked = false;
std::uint64_t dropped = 0;

// Waits for room or a stop: true when there is room, or when writing would
// fail at once (a closed reader, which the write reports).
bool RoomBeforeStop() {
    for (;;) {
        pollfd wait[2] = {{STDOUT_FILENO, POLLOUT, 0}, {stopDescriptor, POLLIN, 0}};
        const int ready = poll(wait, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || wait[0].revents != 0) {
            return true;
        }
        if (wait[1].revents != 0) {
            return false;
        }
    }
}

void WriteUntilStopped(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!stopAsked && !RoomBeforeStop()) {
            stopAsked = true;
        }
        if (stopAsked) {
            dropped += bytes.size();
            return;
        }
        const std::size_t piece = chunked ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
        const ssize_t written = write(STDOUT_FILENO, bytes.data(), piece);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            dropped += bytes.size();
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void LogUntilStopped(int descriptor) {
    struct stat status {};
    chunked = fstat(STDOUT_FILENO, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    stopDescriptor = descriptor;
    SetLogOutput(WriteUntilStopped);
}

std::uint64_t LogBytesDropped() { return dropped; }

}  // namespace tolvane
