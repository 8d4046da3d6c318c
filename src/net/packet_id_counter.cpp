/*
 * Pads the two-byte Packet-Id counter to whole pages, so a mapping placed there replaces nothing
 * else.
 */
#include "net/packet_id_counter.h"

namespace tolvane {
namespace {

struct alignas(kSharedPageAlignment) CounterPages {
    std::uint16_t value = 0;
};

CounterPages counterPages;

}  // namespace

std::uint16_t& PacketIdCounter = counterPages.value;

SharedRegion PacketIdCounterRegion() { return {&counterPages, sizeof counterPages}; }

}  // namespace tolvane
