// The server under the Windows service manager: what src/service/service.h
// asks of a service, for the receive loop that the console program runs.
// The socket is the endpoint's; the loop waits on it and on the stop event
// together, so a stop is taken between two datagrams, never in the middle
// of one, as on Linux.
#include <winsock2.h>
#include <windows.h>

#include <array>
#include <cwchar>

#include "net/endpoint.h"
#include "service/service.h"
#include "winservice/event_log.h"
#include "winservice/service_control.h"
#include "winservice/windows_service.h"

namespace tolvane {
namespace {

HANDLE readable = nullptr;  // set while the socket has a datagram waiting

}  // namespace

// The start was reported as the service's main began (ReportStarting), before
// its registry settings and its log file; nothing is kept from a run before.
void ServiceStart() {}

void ServiceReady() {
    // The wait makes the socket non-blocking: a wake-up with nothing to read
    // is a failed receive, which the loop passes over.
    readable = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (readable != nullptr &&
        WSAEventSelect(static_cast<SOCKET>(EndpointHandle()), readable, FD_READ) == SOCKET_ERROR) {
        (void)CloseHandle(readable);
        readable = nullptr;
    }
    ReportRunning();
    std::array<wchar_t, 80> line{};
    (void)std::swprintf(line.data(), line.size(), L"Tolvane server started on UDP port %u",
                        static_cast<unsigned>(ServerPort));
    ReportToEventLog(line.data(), false);
}

// What an administrator can do about the errors a start meets most.
const wchar_t* OpenFailureReason(int error) {
    switch (error) {
        case WSAEADDRINUSE:
            return L"is in use by another program";
        case WSAEACCES:
            return L"may not be bound: another program holds it for itself, or the system reserves it";
        case WSANOTINITIALISED:
        case WSASYSNOTREADY:
        case WSAVERNOTSUPPORTED:
            return L"cannot be opened: the Windows Sockets library did not start";
        case WSAENOBUFS:
            return L"cannot be opened: the system is out of socket buffers";
        default:
            return L"cannot be opened";
    }
}

void ServiceOpenFailed() {
    std::array<wchar_t, 240> line{};
    const unsigned port = ServerPort;
    (void)std::swprintf(line.data(), line.size(),
                        L"Tolvane server cannot %hs UDP port %u: port %u %ls (Windows Sockets error %d)",
                        EndpointFailedStep(), port, port, OpenFailureReason(EndpointError()), EndpointError());
    ReportToEventLog(line.data(), true);
}

int ServiceAwaitDatagram() {
    if (readable == nullptr) {
        // No event for the socket: the receive blocks, and a stop waits for
        // the next datagram.
        return WaitForSingleObject(StopEvent(), 0) == WAIT_OBJECT_0 ? -1 : 0;
    }
    const std::array<HANDLE, 2> wait{StopEvent(), readable};
    const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(wait.size()), wait.data(), FALSE, INFINITE);
    return woken == WAIT_OBJECT_0 ? -1 : 0;
}

void ServiceShowMembers() {}

void CloseServiceSocket() {
    const std::intptr_t handle = EndpointHandle();
    if (handle != -1) {
        (void)closesocket(static_cast<SOCKET>(handle));
    }
}

}  // namespace tolvane
