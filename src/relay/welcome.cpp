#include "relay/welcome.h"

#include "log/check.h"
#include "net/endpoint.h"
#include "protocol/command.h"
#include "protocol/compose_notice.h"
#include "relay/client_table.h"
#include "relay/send_allowance.h"

namespace tolvane {

bool WelcomeOn = false;

// The newcomer's welcome names every other slot at most, and goes out as one
// batch of its own.
static_assert(kClientSlots - 1 <= kQueueCapacity, "a welcome fits the queue");

void SendWelcome(int newcomer) {
    if (!WelcomeOn || newcomer < 0 || newcomer >= kClientSlots) {
        return;
    }
    const ClientSlot& to = ClientTable[static_cast<std::size_t>(newcomer)];
    if (!to.inUse) {
        return;
    }
    const int others = CountClients() - 1;
    int allowed = NoticesAllowed(to.address, others);
    for (int i = 0; i < kClientSlots && allowed > 0; ++i) {
        const ClientSlot& slot = ClientTable[static_cast<std::size_t>(i)];
        if (i == newcomer || !slot.inUse) {
            continue;
        }
        const QueueSlot out = QueueDatagram(to.address);
        const int length = ComposeNotice(out.text, out.capacity, CommandJoin, to.address, slot.Name(), slot.address,
                                         out.packetId, slot.Note());
        // The stored name and note are at most 63 characters each.
        TOLVANE_CHECK(length >= 0);
        SetQueuedLength(static_cast<std::size_t>(length));
        --allowed;
    }
    SendQueuedDatagrams();
}

}  // namespace tolvane
