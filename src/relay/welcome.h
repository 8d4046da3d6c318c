// The welcome: when the operator turns it on, a member that a join has just
// added learns who is already on, from one join notice for each other member,
// sent to it alone.
#pragma once

namespace tolvane {

// Off at start-up: the server then sends a newcomer its own join alone.
extern bool WelcomeOn;

// Sends the member in slot `newcomer` one join notice about each other slot
// in use, in slot order, with the name stored at that member's join and its
// latest note, each with its own Packet-Id, as many as NoticesAllowed lets
// go to the newcomer. Does nothing while the welcome is off, or for a slot
// not in use.
void SendWelcome(int newcomer);

}  // namespace tolvane
