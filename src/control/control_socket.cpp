#include "control/control_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "control/control_request.h"
#include "net/counters.h"
#include "net/non_blocking.h"

namespace tolvane {
namespace {

int controlSocket = -1;
std::array<char, kControlReplyCapacity> controlReply;

}  // namespace

void TakeControlSocket(int descriptor) {
    if (controlSocket >= 0) {
        close(descriptor);
        return;
    }
    const int on = 1;
    (void)setsockopt(descriptor, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // A blocking one would hold the server up at a request it cannot read.
    if (SetNonBlocking(descriptor) != 0) {
        (void)std::fprintf(stderr, "cannot serve the control socket: %s\n", std::strerror(errno));
        close(descriptor);
        return;
    }
    controlSocket = descriptor;
}

void AnswerOneRequest() {
    std::array<char, kMaxControlRequest + 1> request{};
    sockaddr_storage from{};
    iovec piece{request.data(), request.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t count = recvmsg(controlSocket, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (count < 0) {
        return;
    }
    ControlCaller caller;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            caller.uid = static_cast<long long>(credentials.uid);
            caller.pid = static_cast<long long>(credentials.pid);
        }
    }
    const bool truncated = (message.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(count) > kMaxControlRequest;
    const std::size_t kept = truncated ? 0 : static_cast<std::size_t>(count);
    const std::size_t length =
        AnswerControlRequest(std::string_view(request.data(), kept), truncated, caller, controlReply.data());
    // A client that sent from no address of its own cannot be answered.
    if (message.msg_namelen <= sizeof(sa_family_t) ||
        sendto(controlSocket, controlReply.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&from), message.msg_namelen) < 0) {
        ++Counters.controlRepliesDropped;
    }
}

int ControlSocket() { return controlSocket; }

}  // namespace tolvane
