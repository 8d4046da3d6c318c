// Numbers outgoing notices: every send attempt takes the current value as its
// Packet-Id and advances the counter by one, modulo 65536.
#pragma once

#include <cstdint>

#include "net/shared_pages.h"

namespace tolvane {

extern std::uint16_t& PacketIdCounter;

// The pages that hold the counter and nothing else.
SharedRegion PacketIdCounterRegion();

}  // namespace tolvane
