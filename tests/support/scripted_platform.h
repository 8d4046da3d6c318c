// A sockets platform for tests: sends are recorded instead of sent, chosen
// destinations fail, and receives hand out scripted datagrams.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "net/ipv4_address.h"

namespace tolvane::testing {

struct SentDatagram {
    Ipv4Address address;
    std::uint16_t port;
    std::string bytes;  // as on the wire, NUL included
};

struct ScriptedReceive {
    std::string bytes;  // the whole datagram, before any cut
    Ipv4Address source;
    bool fails = false;
};

struct ScriptedPlatform {
    std::vector<SentDatagram> sent;
    std::set<Ipv4Address> failingDestinations;
    std::deque<ScriptedReceive> receives;
    int sendCalls = 0;
    bool startupFails = false;
    bool bindFails = false;
    bool broadcastFails = false;
    std::uint16_t boundPort = 0;
};

// The one instance the platform functions use. ResetState() puts it, the
// client table and the counter back to their start-up state; Reset() also
// drops whatever the log holds.
ScriptedPlatform& Platform();
void ResetState();
void Reset();

// An address from its four parts, in network byte order.
Ipv4Address Address(unsigned a, unsigned b, unsigned c, unsigned d);

// What the server has logged since the last call.
std::string TakeLog();

}  // namespace tolvane::testing
