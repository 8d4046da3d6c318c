#include "service/log_pipe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "log/log.h"
#include "net/non_blocking.h"

namespace tolvane {
namespace {

int stopDescriptor = -1;
bool stopAsked = false;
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

// The output does not block (see LogUntilStopped): a write takes what
// fits, and only a full pipe costs a wait, for room or for a stop.
void WriteUntilStopped(std::string_view bytes) {
    while (!bytes.empty() && !stopAsked) {
        const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            stopAsked = !RoomBeforeStop();
        } else {
            break;
        }
    }
    dropped += bytes.size();
}

}  // namespace

void LogUntilStopped(int descriptor) {
    // The output's open file is the server's own (the manager opens the pipe
    // for it), so making it non-blocking changes no other reader or writer.
    // Where it cannot be, every write waits for room, as a plain one does.
    (void)SetNonBlocking(STDOUT_FILENO);
    stopDescriptor = descriptor;
    SetLogOutput(WriteUntilStopped);
}

std::uint64_t LogBytesDropped() { return dropped; }

}  // namespace tolvane
