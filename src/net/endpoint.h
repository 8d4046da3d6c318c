// The server's one UDP socket on IPv4: opening it, receiving one datagram at a
// time, sending text datagrams to an address at the server's own port, and the
// log lines of both.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/ipv4_address.h"

namespace tolvane {

inline constexpr std::uint16_t kDefaultPort = 2427;

// The port the socket is bound to, and the destination port of every send.
extern std::uint16_t ServerPort;

struct Datagram {
    std::string_view text;  // valid until the next receive
    Ipv4Address source;
};

// Binds ServerPort on every interface with broadcast permitted. Returns 0, or
// -1 after "bind error" or "setsockopt error" (silently when the sockets
// library itself cannot be started).
int OpenEndpoint();

// Blocks for the next datagram and logs it. Its text is its bytes up to the
// first NUL, at most 256. Returns -1, silently, when the receive fails.
int ReceiveDatagram(Datagram& out);

// Sends `text` and its NUL to `address` at ServerPort, advancing
// PacketIdCounter whether or not the send succeeds. Logs a successful send.
int SendDatagram(Ipv4Address address, std::string_view text);

// A relay's notices go out together: each QueueDatagram is one send attempt
// (it advances PacketIdCounter at once, so the next notice composed reads the
// next id), and SendQueuedDatagrams sends them all in order, skipping a failed
// one silently and logging each that went out. Returns how many failed.
// A text too long for a datagram of ours (256 bytes with its NUL) still takes
// its id, as any attempt does, but is never sent: QueueDatagram returns -1.
int QueueDatagram(Ipv4Address address, std::string_view text);
int SendQueuedDatagrams();

}  // namespace tolvane
