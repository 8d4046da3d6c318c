// The server's life as a system service: under systemd (NOTIFY_SOCKET set)
// the socket and the state survive a restart in the service manager's
// descriptor store, the manager hears when the server is ready and how many
// members it has, a SIGHUP is no reason to end, and a stop waits for the
// datagram in hand. Started by hand each call does nothing
// (ServiceAwaitDatagram returns at once) and the server runs as it always
// has, unless it is handed a control socket (LISTEN_FDS, by the name
// "tolvane-control"), which it then answers between two datagrams. On
// Windows the console program does nothing either (no_service.cpp), and the
// Windows service (winservice/windows_service.cpp) tells the service manager
// when it is ready, and takes a stop between two datagrams.
#pragma once

namespace tolvane {

// Before the endpoint opens: adopts the socket and the state kept from the
// previous run, when they pass their checks, or begins a state to keep. One
// line on standard error says what was restored or refused.
void ServiceStart();

// The endpoint is open: hands the service manager what the next run needs,
// then tells it the server is ready.
void ServiceReady();

// The endpoint could not be opened: the reason, with the system's error
// text, on standard error (the log has said "bind error" or
// "setsockopt error").
void ServiceOpenFailed();

// Waits until a datagram can be received (0), a control request has been
// answered (1: nothing to receive this time round), or the service manager
// asks the server to stop (-1): nothing is then in hand, and the datagrams
// still queued wait in the kept socket for the next run.
int ServiceAwaitDatagram();

// Shows the number of members in the manager's status line when it changed.
void ServiceShowMembers();

}  // namespace tolvane
