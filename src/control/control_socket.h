// The server's control socket (a Unix datagram socket handed to it by name,
// POSIX): requests received with the kernel's credentials of their sender,
// and each answered at once, between two datagrams of the relay.
#pragma once

namespace tolvane {

// Serves `descriptor` as the control socket: credentials asked for, and
// non-blocking. A second one is closed, and so is one that cannot be made
// non-blocking, with the reason on standard error.
void TakeControlSocket(int descriptor);

// The control socket, or -1 when none was handed in.
int ControlSocket();

// One request from the control socket, answered at once. A reply that
// cannot go out without waiting (a client that does not read, or is gone)
// is dropped and counted.
void AnswerOneRequest();

}  // namespace tolvane
