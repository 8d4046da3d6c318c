#include "control_tool/ask_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/shown_bytes.h"

namespace tolvane::control {
namespace {

// Room for the longest reply the server gives, with some to spare.
constexpr std::size_t kReplyRoom = std::size_t{128} * 1024;

using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline`, rounded up, for poll.
int Left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; false when the time is up.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd wait{fd, events, 0};
        const int ready = poll(&wait, 1, Left(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

int AskServer(const std::string& path, double seconds, const std::string& request, std::string& reply,
              std::string& why) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    char limit[32];
    (void)std::snprintf(limit, sizeof limit, "%g", seconds);
    const std::string shownPath = ShownBytes(path);
    Socket own;
    own.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // With credentials asked for on our side, the kernel stamps every
    // request with them, so the server knows who asked even of a request it
    // finds waiting when it starts; and connect() then binds the socket to
    // an address of the kernel's choosing in the same step that ties it to
    // the server, so that no other sender's datagram is ever let in.
    const int on = 1;
    if (own.fd < 0 || setsockopt(own.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        why = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_un server{};
    server.sun_family = AF_UNIX;
    path.copy(server.sun_path, sizeof server.sun_path - 1);
    if (connect(own.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        why = "no server answers on " + shownPath + ": " + std::strerror(errno) +
              (errno == ENOENT || errno == ECONNREFUSED ? " (is tolvane-server running?)" : "");
        return -1;
    }
    // The server's address as the kernel knows it: a reply must come from it.
    sockaddr_un peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(own.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        why = std::string("cannot name the server's socket: ") + std::strerror(errno);
        return -1;
    }
    // A server that reads nothing fills its queue, and then a send waits.
    for (;;) {
        if (send(own.fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0) {
            break;
        }
        if ((errno != EAGAIN && errno != EINTR) || !WaitFor(own.fd, POLLOUT, deadline)) {
            why = errno == EAGAIN || errno == EINTR
                      ? "the server on " + shownPath + " takes no request within " + limit + " s"
                      : "no server answers on " + shownPath + ": " + std::strerror(errno);
            return -1;
        }
    }
    std::vector<char> buffer(kReplyRoom);
    for (;;) {
        if (!WaitFor(own.fd, POLLIN, deadline)) {
            why = "no answer from " + shownPath + " within " + limit + " s";
            return -1;
        }
        sockaddr_un from{};
        socklen_t fromLength = sizeof from;
        const ssize_t count = recvfrom(own.fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (count < 0) {
            why = "no answer from " + shownPath + ": " + std::strerror(errno);
            return -1;
        }
        if (fromLength != peerLength || std::memcmp(&from, &peer, peerLength) != 0) {
            continue;  // not the server's: never shown
        }
        if (static_cast<std::size_t>(count) > buffer.size()) {
            why = "an answer of " + std::to_string(count) + " bytes, longer than any reply";
            return 1;
        }
        reply.assign(buffer.data(), static_cast<std::size_t>(count));
        return 0;
    }
}

}  // namespace tolvane::control
