#include "net/packet_id_counter.h"

namespace tolvane {

std::uint16_t PacketIdCounter = 0;

}  // namespace tolvane
