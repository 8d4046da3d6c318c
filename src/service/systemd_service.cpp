// The server under systemd (Linux, libsystemd).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "control/control_request.h"
#include "control/control_socket.h"
#include "control/start_record.h"
#include "log/received_text.h"
#include "net/clock.h"
#include "net/endpoint.h"
#include "net/non_blocking.h"
#include "net/packet_id_counter.h"
#include "relay/client_table.h"
#include "relay/forget_members.h"
#include "service/log_pipe.h"
#include "service/service.h"
#include "service/shared_state.h"
#include "service/socket_filters.h"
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
bool adoptedSocket = false;  // the UDP socket is the one kept from a run before
int datagramsSinceRequest = 0;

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
        return;
    }
    adoptedSocket = true;
}

// How many datagrams wait in a socket about to be closed, read and dropped
// (a bounded number of them: the queue holds a few thousand at most).
long DropWaiting(int socket) {
    long dropped = 0;
    char byte = 0;
    while (dropped < 1000000 && recv(socket, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
        ++dropped;
    }
    return dropped;
}

// The kept socket, unless the unit's IP address filters changed since it
// was made: it keeps those it was made under, so it is made anew, and what
// waits in it is lost (the lesser harm than filters that do not apply).
void AdoptOrRemakeSocket(int descriptor) {
    std::array<char, 1024> why{};
    if (!KeptSocketFiltersChanged(why.data(), why.size())) {
        AdoptSocket(descriptor);
        return;
    }
    const long dropped = DropWaiting(descriptor);
    (void)std::fprintf(stderr,
                       "the unit's IP address filters changed since the kept UDP socket was made (%s), and it keeps "
                       "the old ones: binding anew, and the %ld datagram%s waiting in it %s lost\n",
                       why.data(), dropped, dropped == 1 ? "" : "s", dropped == 1 ? "is" : "are");
    Discard(descriptor, kSocketName);
    // systemd closes its own copy of the kept socket once it has read the
    // removal, a moment later: until then the port is taken.
    const int fresh = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local{AF_INET, htons(ServerPort), {htonl(INADDR_ANY)}, {}};
    for (int tries = 0; fresh >= 0 && tries < 250; ++tries) {
        if (bind(fresh, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
            // Bound here, in this run's cgroup: the endpoint serves on it.
            if (AdoptEndpoint(fresh) == 0) {
                return;
            }
            break;
        }
        if (errno != EADDRINUSE) {
            break;
        }
        const timespec pause{0, 20000000};  // 20 ms
        (void)nanosleep(&pause, nullptr);
    }
    if (fresh >= 0) {
        close(fresh);
    }
    // The endpoint binds as ever, and says why it cannot.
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
        MarkReceivedText(true);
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
        AdoptOrRemakeSocket(keptSocket);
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
    if (!managed && ControlSocket() < 0) {
        return;
    }
    const int socket = static_cast<int>(EndpointHandle());
    // Non-blocking, so that a wake-up with nothing to read never holds up a
    // stop or a control request.
    if (SetNonBlocking(socket) != 0) {
        (void)std::fprintf(stderr, "cannot make the UDP socket non-blocking: %s\n", std::strerror(errno));
    }
    if (!managed) {
        return;
    }
    LogServiceStartLine();
    (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    // A socket made in this run is under the unit's filters of now.
    if (!adoptedSocket) {
        NoteSocketFilters();
    }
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
    if (!managed && ControlSocket() < 0) {
        return 0;
    }
    // Datagrams of a batch in hand are received without a wait; every
    // eighth time, a look (without waiting) for a stop or a request first.
    // A stop is taken only once the batch is done: nothing received is lost.
    const bool inHand = ReceivedPending();
    if (inHand && ++datagramsSinceRequest < kDatagramsPerRequest) {
        return 0;
    }
    // A descriptor of -1 is passed over by poll.
    pollfd wait[3] = {{static_cast<int>(EndpointHandle()), POLLIN, 0},
                      {ControlSocket(), POLLIN, 0},
                      {stopSignals, POLLIN, 0}};
    for (;;) {
        const int ready = poll(wait, 3, inHand ? 0 : ForgetWaitMilliseconds());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0 && !inHand) {
            return 1;  // time to look for members to forget
        }
        if (ready < 0) {
            return 0;  // the receive reports what is wrong
        }
        if (wait[2].revents != 0 && !inHand) {
            const std::uint64_t dropped = LogBytesDropped();
            if (dropped != 0) {
                (void)std::fprintf(stderr, "stopping with %llu bytes of the log unwritten: its pipe stayed full\n",
                                   static_cast<unsigned long long>(dropped));
            }
            return -1;
        }
        const bool datagram = inHand || wait[0].revents != 0;
        if (wait[1].revents != 0 && (!datagram || datagramsSinceRequest >= kDatagramsPerRequest)) {
            datagramsSinceRequest = 0;
            AnswerOneRequest();
            return 1;
        }
        // With a batch in hand, the next look is eight datagrams on.
        datagramsSinceRequest = inHand ? 0 : datagramsSinceRequest + 1;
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
