// What the endpoint needs of the platform's sockets interface. One file per
// platform implements it (BSD sockets, Windows Sockets); tests link a
// scripted one instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/endpoint.h"
#include "net/ipv4_address.h"
#include "net/neighbours.h"

namespace tolvane {

// One datagram ready for the wire: its bytes, NUL included.
struct OutgoingDatagram {
    Ipv4Address address;
    std::uint16_t length;
    char bytes[kMaxSentDatagram];
};

// Starts the sockets library where the platform needs it. 0 or -1.
int PlatformStartup();

// Creates the IPv4 datagram socket and binds it to every interface at `port`.
// A failed creation shows up as a failed bind. 0 or -1.
int PlatformBind(std::uint16_t port);

// Serves on `handle`, an open socket bound by an earlier run, in place of
// binding one. 0, or -1 where the platform cannot take one over.
int PlatformAdopt(std::intptr_t handle);

// The socket's handle, or -1 before one is open.
std::intptr_t PlatformHandle();

// The system's error number of the last bind or setsockopt that failed.
int PlatformLastError();

// Sets SO_BROADCAST to 1. 0 or -1.
int PlatformEnableBroadcast();

// Blocks for one datagram and copies at most `capacity` bytes of it into
// `buffer`; a longer one is cut, not refused. 0 or -1.
int PlatformReceive(char* buffer, std::size_t capacity, std::size_t& received,
                    Ipv4Address& source);

// With `on`, each receive that finds nothing in hand takes as many
// datagrams as are queued (up to a batch) in one system call, and hands them
// out one by one, in order; where the platform cannot, or with `on` false,
// one at a time. Off at start-up.
void PlatformReceiveInBatches(bool on);

// Whether datagrams of a batch are in hand, not yet handed out.
bool PlatformReceivePending();

// The kernel's count of datagrams dropped for a full receive queue, as the
// last receive reported it (SO_RXQ_OVFL); 0 where the platform has none.
std::uint64_t PlatformReceiveDrops();

// Takes the next report the kernel queued on the socket of a datagram we
// sent that came back undelivered (an ICMP "destination unreachable"), without
// waiting: 1 with that datagram's destination, 0 when none is queued (or the
// platform queues none). A queued report also fails the socket's next send or
// receive once, and that send's datagram does not go out.
int PlatformTakeBounce(Ipv4Address& destination);

// Reads the kernel's neighbour table into `list` (at most `capacity`
// entries, without allocating); the count, or -1 where it cannot be read.
int PlatformReadNeighbours(NeighbourEntry* list, int capacity);

// How many bytes of datagrams sent are still held by the system (not yet
// gone out, or waiting for their destination's link-layer address), or -1
// where the platform cannot say.
long PlatformSendQueueBytes();

// Makes a blocking receive give up after `milliseconds` (a failed receive),
// so that the loop wakes to do what is due. 0 or -1.
int PlatformSetReceiveTimeout(int milliseconds);

// Sends list[0], list[1], ... in order to their addresses at `port` and stops
// at the first that fails. Returns how many went out before it.
int PlatformSend(const OutgoingDatagram* list, int count, std::uint16_t port);

}  // namespace tolvane
