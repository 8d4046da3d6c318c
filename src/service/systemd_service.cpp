// The server under systemd (Linux, libsystemd).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "relay/client_table.h"
#include "service/service.h"
#include "service/shared_state.h"

namespace tolvane {
namespace {

// The names the two kept descriptors go by in the store.
constexpr const char* kSocketName = "tolvane-udp";
constexpr const char* kStateName = "tolvane-state";

// Room in the receive queue for the datagrams that arrive while the server
// restarts. The kernel caps it at net.core.rmem_max for a process without
// CAP_NET_ADMIN.
constexpr int kReceiveBuffer = 4 << 20;

bool managed = false;
int stateDescriptor = -1;
int stopSignals = -1;  // a signalfd for SIGTERM and SIGINT
int shownMembers = -1;
bool refusedState = false;  // a kept table was refused, and said so

int CountMembers() {
    int members = 0;
    for (const ClientSlot& slot : ClientTable) {
        members += slot.inUse ? 1 : 0;
    }
    return members;
}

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

void AdoptState(int descriptor) {
    ImageVerdict verdict;
    if (AdoptSharedState(descriptor, verdict) != 0) {
        (void)std::fprintf(stderr, "the kept client table is refused (%s): starting with an empty table\n",
                           verdict.reason.data());
        Discard(descriptor, kStateName);
        refusedState = true;
        return;
    }
    stateDescriptor = descriptor;
    (void)std::fprintf(stderr, "restored %d members and Packet-Id %u from the previous run\n", verdict.members,
                       static_cast<unsigned>(verdict.packetId));
}

// SIGTERM and SIGINT are taken only between two datagrams, through a
// signalfd that ServiceAwaitDatagram polls; a SIGHUP changes nothing.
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
    }
}

}  // namespace

void ServiceStart() {
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    if (notifySocket == nullptr || *notifySocket == '\0') {
        return;
    }
    managed = true;
    TakeStopSignals();

    char** names = nullptr;
    const int count = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < count; ++i) {
        const int descriptor = SD_LISTEN_FDS_START + i;
        const std::string_view name = names != nullptr && names[i] != nullptr ? names[i] : "";
        if (name == kSocketName) {
            AdoptSocket(descriptor);
        } else if (name == kStateName && stateDescriptor < 0) {
            AdoptState(descriptor);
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

    if (stateDescriptor < 0) {
        if (!refusedState) {
            (void)std::fprintf(stderr, "starting with an empty table: nothing kept from a previous run\n");
        }
        stateDescriptor = CreateSharedState();
        if (stateDescriptor < 0) {
            (void)std::fprintf(stderr, "cannot keep the client table for a restart: %s\n", std::strerror(errno));
        }
    }
}

void ServiceReady() {
    if (!managed) {
        return;
    }
    const int socket = static_cast<int>(EndpointHandle());
    // Non-blocking, so that a wake-up with nothing to read never holds up a stop.
    (void)fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    // Each is kept once however often it is handed over.
    Store(socket, kSocketName);
    if (stateDescriptor >= 0) {
        Store(stateDescriptor, kStateName);
    }
    shownMembers = CountMembers();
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
    if (!managed) {
        return 0;
    }
    pollfd wait[2] = {{static_cast<int>(EndpointHandle()), POLLIN, 0}, {stopSignals, POLLIN, 0}};
    const nfds_t count = stopSignals >= 0 ? 2 : 1;
    for (;;) {
        const int ready = poll(wait, count, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return 0;  // the receive reports what is wrong
        }
        if (count == 2 && wait[1].revents != 0) {
            return -1;
        }
        return 0;
    }
}

void ServiceShowMembers() {
    if (!managed) {
        return;
    }
    const int members = CountMembers();
    if (members == shownMembers) {
        return;
    }
    shownMembers = members;
    Notify("", members);
}

}  // namespace tolvane
