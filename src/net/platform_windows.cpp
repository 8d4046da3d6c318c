// Windows Sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <ctime>

#include "net/clock.h"
#include "net/platform_socket.h"

namespace tolvane {
namespace {

SOCKET udpSocket = INVALID_SOCKET;

sockaddr_in MakeAddress(Ipv4Address address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    return to;
}

}  // namespace

// Tests set this to a Windows Sockets error code to make the next receive
// fail with it before reading anything: Windows reports WSAECONNRESET that
// way after an earlier send met a closed port, and Wine never does.
int InjectedReceiveError = 0;

int PlatformStartup() {
    WSADATA data;
    return WSAStartup(257, &data) == 0 ? 0 : -1;  // version 1.1
}

int PlatformBind(std::uint16_t port) {
    udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = MakeAddress(htonl(INADDR_ANY), port);
    return bind(udpSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

std::int64_t MonotonicMilliseconds() { return static_cast<std::int64_t>(GetTickCount64()); }

std::int64_t WallClockSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void PlatformReceiveInBatches(bool /*on*/) {}

bool PlatformReceivePending() { return false; }

std::uint64_t PlatformReceiveDrops() { return 0; }

// The Windows build is never run by a service manager that keeps sockets.
int PlatformAdopt(std::intptr_t /*handle*/) { return -1; }

std::intptr_t PlatformHandle() {
    return udpSocket == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(udpSocket);
}

int PlatformLastError() { return WSAGetLastError(); }

int PlatformEnableBroadcast() {
    const int on = 1;
    return setsockopt(udpSocket, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) == 0
               ? 0
               : -1;
}

long PlatformSendQueueBytes() { return -1; }

int PlatformSetReceiveTimeout(int milliseconds) {
    const DWORD wait = static_cast<DWORD>(milliseconds);
    return setsockopt(udpSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait) == 0
               ? 0
               : -1;
}

int PlatformReceive(char* buffer, std::size_t capacity, std::size_t& received, Ipv4Address& source) {
    if (InjectedReceiveError != 0) {
        InjectedReceiveError = 0;
        return -1;
    }
    sockaddr_in from{};
    int fromLength = sizeof from;
    const int count = recvfrom(udpSocket, buffer, static_cast<int>(capacity), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    const int error = count == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (error == WSAEMSGSIZE) {
        // A datagram longer than the buffer: Windows fills the buffer and
        // reports an error; Linux reports the bytes kept. Take them, as Linux does.
        received = capacity;
        source = from.sin_addr.s_addr;
        return 0;
    }
    if (error != 0) {
        // WSAECONNRESET (an earlier send met a closed port) and every other
        // failure: no datagram this time; the loop goes on.
        return -1;
    }
    received = static_cast<std::size_t>(count);
    source = from.sin_addr.s_addr;
    return 0;
}

// Windows reports a bounce only as a failed receive (WSAECONNRESET), and
// keeps no neighbour table we read.
int PlatformTakeBounce(Ipv4Address& /*destination*/) { return 0; }

int PlatformReadNeighbours(NeighbourEntry* /*list*/, int /*capacity*/) { return -1; }

int PlatformSend(const OutgoingDatagram* list, int count, std::uint16_t port) {
    for (int i = 0; i < count; ++i) {
        const sockaddr_in to = MakeAddress(list[i].address, port);
        if (sendto(udpSocket, list[i].bytes, list[i].length, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) == SOCKET_ERROR) {
            return i;
        }
    }
    return count;
}

}  // namespace tolvane
