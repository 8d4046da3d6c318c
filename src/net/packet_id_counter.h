// Numbers outgoing notices: every send attempt takes the current value as its
// Packet-Id and advances the counter by one, modulo 65536.
#pragma once

#include <cstdint>

namespace tolvane {

extern std::uint16_t PacketIdCounter;

}  // namespace tolvane
