// The server under systemd (Linux, libsystemd).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "control/control_request.h"
#include "control/start_record.h"
#include "net/clock.h"
#include "net/counters.h"
#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "relay/client_table.h"
#include "relay/forget_members.h"
#include "service/log_pipe.h"
#include "service/service.h"
#include "service/shared_state.h"
#include "service/start_line.h"

namespace tolvane {
namespace {

// The names the two kept descriptors go by in the store.
constexpr const char* kSocketName = "tolvane-udp";
constexpr const char* kStateName = "tolvane-state";
// The control socket's, as its socket unit names it.
constexpr const char* kControlName = "tolvane-control";

// When both wait, one control request is answered for this many datagrams:
// a client that floods requests slows the relay by little.
constexpr int kDatagramsPerRequest = 8;

// Room in the receive queue for the datagrams that arrive while the server
// restarts. The kernel caps it at net.core.rmem_max for a process without
// CAP_NET_ADMIN.
constexpr int kReceiveBuffer = 4 << 20;

bool managed = false;
int stateDescriptor = -1;
int earlierState = -1;  // an image of an earlier layout, carried over into stateDescriptor
int stopSignals = -1;  // a signalfd for SIGTERM and SIGINT
int shownMembers = -1;
bool refusedState = false;  // a kept table was refused, and said so
int controlSocket = -1;
int datagramsSinceRequest = 0;
std::array<char, kControlReplyCapacity> controlReply;

// `first`, then the status line: the port and the number of members.
void Notify(const char* first, int members) {
    char message[96];
    (void)std::snprintf(message, sizeof message, "%sSTATUS=serving UDP port %u, %d member%s", first,
                        static_cast<unsigned>(ServerPort), members, members == 1 ? "" : "s");
    (void)sd_notify(0, message);
}

// Drops a refused descriptor from the store as well as from this process.
void Discard(int descriptor, const char* name) {
    char message[64];
    (void)std::snprintf(message, sizeof message, "FDSTOREREMOVE=1\nFDNAME=%s", name);
    (void)sd_notify(0, message);
    close(descriptor);
}

void Store(int descriptor, const char* name) {
    char message[64];
    (void)std::snprintf(message, sizeof message, "FDSTORE=1\nFDNAME=%s", name);
    if (sd_pid_notify_with_fds(0, 0, message, &descriptor, 1) <= 0) {
        (void)std::fprintf(stderr, "the service manager did not take the %s descriptor: nothing survives a restart\n",
                           name);
    }
}

// The port a kept socket is bound to, or 0 when it is no IPv4 UDP socket.
std::uint16_t PortOf(int socket) {
    if (sd_is_socket_inet(socket, AF_INET, SOCK_DGRAM, -1, 0) <= 0) {
        return 0;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(address.sin_port);
}

void AdoptSocket(int descriptor) {
    if (sd_is_socket_inet(descriptor, AF_INET, SOCK_DGRAM, -1, ServerPort) <= 0) {
        (void)std::fprintf(stderr, "the kept socket is not a UDP socket bound to port %u: binding anew\n",
                           static_cast<unsigned>(ServerPort));
        Discard(descriptor, kSocketName);
        return;
    }
    if (AdoptEndpoint(descriptor) != 0) {
        Discard(descriptor, kSocketName);
    }
}

// `keptSocketPort`: the port of the socket kept beside it, 0 when none.
void AdoptState(int descriptor, std::uint16_t keptSocketPort) {
    StartRecord& start = ThisStart();
    ImageContext context;
    context.now = MonotonicMilliseconds();
    context.port = ServerPort;
    context.keptSocketPort = keptSocketPort;
    ImageVerdict verdict;
    const int adopted = AdoptSharedState(descriptor, context, verdict);
    if (adopted < 0) {
        if (verdict.earlierPort != 0) {
            (void)std::fprintf(stderr, "%s: starting with an empty table, since its members joined at port %u\n",
                               verdict.reason.data(), static_cast<unsigned>(verdict.earlierPort));
        } else {
            (void)std::fprintf(stderr, "the kept client table is refused (%s): starting with an empty table\n",
                               verdict.reason.data());
        }
        Discard(descriptor, kStateName);
        refusedState = true;
        start.kind = StartKind::Refused;
        (void)std::snprintf(start.why.data(), start.why.size(), "%s", verdict.reason.data());
        return;
    }
    stateDescriptor = adopted;
    if (adopted != descriptor) {
        earlierState = descriptor;
    }
    start.kind = StartKind::Restored;
    start.members = verdict.members;
    start.packetId = verdict.packetId;
    (void)std::fprintf(stderr, "restored %d members and Packet-Id %u from the previous run", verdict.members,
                       static_cast<unsigned>(verdict.packetId));
    if (verdict.version != kStateLayoutVersion) {
        (void)std::fprintf(stderr, ", carried over from the layout of version %u into version %u",
                           verdict.version, kStateLayoutVersion);
    }
    (void)std::fputc('\n', stderr);
}

void TakeControlSocket(int descriptor) {
    if (controlSocket >= 0) {
        close(descriptor);
        return;
    }
    const int on = 1;
    (void)setsockopt(descriptor, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    (void)fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    controlSocket = descriptor;
}

// One request from the control socket, answered at once. A reply that cannot
// go out without waiting (a client that does not read, or is gone) is
// dropped and counted.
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

// SIGTERM and SIGINT are taken only between two datagrams, through a
// signalfd that ServiceAwaitDatagram polls, and by the log, which must not
// hold a stop up on a pipe no one reads; a SIGHUP changes nothing.
void TakeStopSignals() {
    (void)signal(SIGHUP, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        return;
    }
    stopSignals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopSignals < 0) {
        (void)sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        return;
    }
    LogUntilStopped(stopSignals);
}

}  // namespace

void ServiceStart() {
    NoteServerStart();
    StartRecord& start = ThisStart();
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    managed = notifySocket != nullptr && *notifySocket != '\0';
    if (managed) {
        start.kind = StartKind::Fresh;
        TakeStopSignals();
    }

    // Handed descriptors: a control socket whoever hands it (a server
    // started by hand has one only so); the kept ones only from a manager.
    // The state is checked last, against the kept socket's port.
    int keptSocket = -1;
    int keptState = -1;
    char** names = nullptr;
    const int count = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < count; ++i) {
        const int descriptor = SD_LISTEN_FDS_START + i;
        const std::string_view name = names != nullptr && names[i] != nullptr ? names[i] : "";
        if (name == kControlName && sd_is_socket_unix(descriptor, SOCK_DGRAM, -1, nullptr, 0) > 0) {
            TakeControlSocket(descriptor);
        } else if (!managed) {
            continue;
        } else if (name == kSocketName && keptSocket < 0) {
            keptSocket = descriptor;
        } else if (name == kSocketName) {
            Discard(descriptor, kSocketName);
        } else if (name == kStateName && keptState < 0) {
            keptState = descriptor;
        } else if (name == kStateName) {
            Discard(descriptor, kStateName);
        }
        // Any other (the log's pipe, passed by its socket unit) is not ours to close.
    }
    if (names != nullptr) {
        for (int i = 0; i < count; ++i) {
            std::free(names[i]);
        }
        std::free(names);
    }
    const std::uint16_t keptSocketPort = keptSocket >= 0 ? PortOf(keptSocket) : 0;
    if (keptSocket >= 0) {
        AdoptSocket(keptSocket);
    }
    if (keptState >= 0) {
        AdoptState(keptState, keptSocketPort);
    }

    if (managed && stateDescriptor < 0) {
        if (!refusedState) {
            (void)std::fprintf(stderr, "starting with an empty table: nothing kept from a previous run\n");
        }
        stateDescriptor = CreateSharedState(ServerPort);
        if (stateDescriptor < 0) {
            (void)std::fprintf(stderr, "cannot keep the client table for a restart: %s\n", std::strerror(errno));
        }
    }
}

void ServiceReady() {
    if (!managed && controlSocket < 0) {
        return;
    }
    const int socket = static_cast<int>(EndpointHandle());
    // Non-blocking, so that a wake-up with nothing to read never holds up a
    // stop or a control request.
    (void)fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    if (!managed) {
        return;
    }
    LogServiceStartLine();
    (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    // Each is kept once however often it is handed over. A carried-over
    // image leaves the store only now, just before its successor goes in.
    Store(socket, kSocketName);
    if (earlierState >= 0) {
        Discard(earlierState, kStateName);
        earlierState = -1;
    }
    if (stateDescriptor >= 0) {
        Store(stateDescriptor, kStateName);
    }
    shownMembers = CountClients();
    Notify("READY=1\n", shownMembers);
}

void ServiceOpenFailed() {
    if (!managed) {
        return;
    }
    (void)std::fprintf(stderr, "cannot %s UDP port %u: %s\n", EndpointFailedStep(),
                       static_cast<unsigned>(ServerPort), std::strerror(EndpointError()));
}

int ServiceAwaitDatagram() {
    if (!managed && controlSocket < 0) {
        return 0;
    }
    // A descriptor of -1 is passed over by poll.
    pollfd wait[3] = {{static_cast<int>(EndpointHandle()), POLLIN, 0},
                      {controlSocket, POLLIN, 0},
                      {stopSignals, POLLIN, 0}};
    for (;;) {
        const int ready = poll(wait, 3, ForgetWaitMilliseconds());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return 1;  // time to look for members to forget
        }
        if (ready < 0) {
            return 0;  // the receive reports what is wrong
        }
        if (wait[2].revents != 0) {
            const std::uint64_t dropped = LogBytesDropped();
            if (dropped != 0) {
                (void)std::fprintf(stderr, "stopping with %llu bytes of the log unwritten: its pipe stayed full\n",
                                   static_cast<unsigned long long>(dropped));
            }
            return -1;
        }
        const bool datagram = wait[0].revents != 0;
        if (wait[1].revents != 0 && (!datagram || datagramsSinceRequest >= kDatagramsPerRequest)) {
            datagramsSinceRequest = 0;
            AnswerOneRequest();
            return 1;
        }
        ++datagramsSinceRequest;
        return 0;
    }
}

void ServiceShowMembers() {
    if (!managed) {
        return;
    }
    const int members = CountClients();
    if (members == shownMembers) {
        return;
    }
    shownMembers = members;
    Notify("", members);
}

}  // namespace tolvane
