// What the server does with each datagram it receives.
#pragma once

#include <string_view>

#include "net/ipv4_address.h"

namespace tolvane {

// Parses the datagram and carries out its command, fan-out included. The
// subject of every announcement is the datagram's source address.
void HandleDatagram(std::string_view text, Ipv4Address source);

void JoinClient(Ipv4Address address, std::string_view name, std::string_view note);

// Frees the member's slot and relays its leave to the members that remain,
// as its own leave datagram would. 0, or -1 when `address` is not a member.
int LeaveClient(Ipv4Address address);

}  // namespace tolvane
