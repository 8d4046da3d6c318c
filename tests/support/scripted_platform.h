// A sockets platform for tests: sends are recorded instead of sent, chosen
// destinations fail, and receives hand out scripted datagrams.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/ipv4_address.h"
#include "net/neighbours.h"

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

// Sees each datagram as it goes out, in place of recording it: for a fuzz
// target that checks every send and keeps nothing on the heap.
using SendObserver = void (*)(Ipv4Address address, std::uint16_t port, std::string_view bytes);

struct ScriptedPlatform {
    std::vector<SentDatagram> sent;
    SendObserver observer = nullptr;
    std::set<Ipv4Address> failingDestinations;
    // Handed out from the front. A vector, not a deque: an empty one holds no
    // memory, so that resetting the platform allocates nothing (a fuzz
    // target's leak check counts every allocation of a run).
    std::vector<ScriptedReceive> receives;
    // Handed out before `receives`, once, without a copy on the heap: a
    // datagram a fuzz target builds in a buffer of its own.
    std::string_view next;
    Ipv4Address nextSource = 0;
    bool hasNext = false;
    int sendCalls = 0;
    bool startupFails = false;
    bool bindFails = false;
    bool broadcastFails = false;
    std::uint16_t boundPort = 0;
    std::intptr_t adopted = -1;  // what PlatformAdopt was given
    std::int64_t now = 0;        // the monotonic clock, in milliseconds
    std::uint64_t receiveDrops = 0;
    // A datagram sent to one of these comes back, as from a closed port:
    // its bounce is queued, and the next send fails, its datagram not sent,
    // as Linux fails it for a queued error.
    std::set<Ipv4Address> closedPorts;
    std::vector<Ipv4Address> bounces;  // queued, taken from the front
    bool bounceFailsNextSend = false;
    // The neighbour table, or unreadable.
    std::vector<NeighbourEntry> neighbours;
    bool neighboursReadable = false;
    int neighbourReads = 0;
    int receiveTimeout = 0;  // what PlatformSetReceiveTimeout was given
    long sendQueueBytes = 0;  // what PlatformSendQueueBytes says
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
