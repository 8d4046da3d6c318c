// The server's one UDP socket on IPv4: opening it, receiving one datagram at a
// time, sending text datagrams to an address at the server's own port, and the
// log lines of both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/ipv4_address.h"
#include "net/source_throttle.h"

namespace tolvane {

inline constexpr std::uint16_t kDefaultPort = 2427;

// The port the socket is bound to, and the destination port of every send.
extern std::uint16_t ServerPort;

// The sources the log last named for a datagram outside the allow-list
// (ServerAllowList), which the receive refuses: one line per source a second.
extern SourceThrottle NotAllowedLines;

struct Datagram {
    std::string_view text;  // valid until the next receive
    Ipv4Address source;
};

// Binds ServerPort on every interface with broadcast permitted. Returns 0, or
// -1 after "bind error" or "setsockopt error" (silently when the sockets
// library itself cannot be started). After AdoptEndpoint it binds nothing
// and only permits broadcast.
int OpenEndpoint();

// Takes over `handle`, a socket a service manager kept from an earlier run,
// already bound to ServerPort, for the next OpenEndpoint. 0, or -1 where the
// platform cannot.
int AdoptEndpoint(std::intptr_t handle);

// The open socket's handle (a descriptor on POSIX), or -1.
std::intptr_t EndpointHandle();

// When OpenEndpoint failed: what it could not do, as a verb phrase for "...
// UDP port N" ("bind", "permit broadcast on"), and the system's error number.
const char* EndpointFailedStep();
int EndpointError();

// Makes ReceiveDatagram give up (fail) after `milliseconds` without a
// datagram, so that the loop wakes to do what is due. 0 or -1.
int SetReceiveWait(int milliseconds);

// Blocks for the next datagram and logs it. Its text is its bytes up to the
// first NUL, at most 256. Returns -1, silently, when the receive fails, and
// -1 for a datagram from a source outside the allow-list: it is counted
// (datagramsNotAllowed) and not logged, but for a line per source a second.
int ReceiveDatagram(Datagram& out);

// The same in two steps: the receive, then its log lines, for a datagram
// that may be held back unlogged (relay/limit_datagram.h).
int ReceiveDatagramUnlogged(Datagram& out);
void LogReceivedDatagram(const Datagram& datagram);

// Receives in batches (recvmmsg where there is one): what sinks a flood
// fastest. Datagrams still come one at a time, in order; ReceivedPending
// says whether some are in hand already, to be received without waiting.
void ReceiveInBatches(bool on);
bool ReceivedPending();

// A relay's notices go out together. QueueDatagram is one send attempt: it
// takes the next queue slot for a datagram to `address` and the attempt's
// Packet-Id, advancing PacketIdCounter (here and nowhere else). The caller
// writes the datagram's text into the slot and gives its length to
// SetQueuedLength, which ends it with the NUL. SendQueuedDatagrams sends them all in
// order, skipping a failed one silently and logging each that went out, and
// returns how many failed.
inline constexpr std::size_t kQueueCapacity = 256;

// The most a datagram we send may hold, its NUL included: room for any notice.
inline constexpr std::size_t kMaxSentDatagram = 256;

struct QueueSlot {
    char* text;
    std::size_t capacity;  // bytes, the NUL included
    std::uint16_t packetId;
};

QueueSlot QueueDatagram(Ipv4Address address);
void SetQueuedLength(std::size_t length);
int SendQueuedDatagrams();

// Takes the Packet-Id a notice to a member would have, as a send attempt
// that failed: a notice the relay passes over is neither sent nor logged.
void PassOverDatagram();

// Where each bounce goes: a datagram we sent that came back undelivered, by
// its destination. The relay marks the member; without a sink, bounces are
// only counted.
using BounceSink = void (*)(Ipv4Address destination);
void SetBounceSink(BounceSink sink);

// Reads every bounce the platform has queued, without waiting, and hands
// each to the sink. Returns how many there were. A queued bounce fails the
// socket's next send, whose datagram then does not go out; so the queue is
// read before each relay is sent, after a failed receive, and after a failed
// send, which is then tried again: no datagram is lost to it, and none is
// sent or logged twice.
int DrainBounces();

// Sends `text` and its NUL to `address` at ServerPort as one send attempt of
// its own, and logs it when it went out. The server itself sends only whole
// relays through the queue; this single send is what the endpoint's own
// tests (the scripted ones and the Windows platform's under Wine) exercise.
int SendDatagram(Ipv4Address address, std::string_view text);

}  // namespace tolvane
