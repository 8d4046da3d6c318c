#include "relay/relay_notice.h"

#include "log/check.h"
#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "protocol/compose_notice.h"
#include "relay/client_table.h"

namespace tolvane {

void RelayNotice(int command, std::string_view name, Ipv4Address subject, std::string_view note) {
    for (const ClientSlot& slot : ClientTable) {
        if (!slot.inUse) {
            continue;
        }
        char notice[kNoticeCapacity];
        const int length = ComposeNotice(notice, sizeof notice, command, slot.address, name,
                                         subject, PacketIdCounter, note);
        // Names and notes are cut to 63 characters on the way in, so every
        // notice fits: a failure here is a fault of ours, not of the input.
        TOLVANE_CHECK(length >= 0);
        QueueDatagram(slot.address, std::string_view(notice, static_cast<std::size_t>(length)));
    }
    SendQueuedDatagrams();
}

}  // namespace tolvane
