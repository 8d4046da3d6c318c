#include "relay/relay_notice.h"

#include "log/check.h"
#include "net/clock.h"
#include "net/endpoint.h"
#include "net/neighbours.h"
#include "protocol/compose_notice.h"
#include "relay/client_table.h"
#include "relay/member_marks.h"

namespace tolvane {

// A whole relay is queued before any of it is sent, and each notice is
// composed straight into its queue slot.
static_assert(kClientSlots <= kQueueCapacity, "a relay to every slot fits the queue");
static_assert(kMaxNoticeLength < kMaxSentDatagram, "a notice and its NUL fit a datagram");

void RelayNotice(Command command, std::string_view name, Ipv4Address subject, std::string_view note) {
    // A member whose host is gone is passed over: its notices would wait in
    // the kernel, filling the send buffer that every notice shares.
    const std::int64_t now = MonotonicMilliseconds();
    const bool pressed = RefreshNeighbours(now);
    for (int i = 0; i < kClientSlots; ++i) {
        const ClientSlot& slot = ClientTable[static_cast<std::size_t>(i)];
        if (!slot.inUse) {
            continue;
        }
        if (PassOver(i, now, pressed)) {
            PassOverDatagram();
            NoteUndelivered(i, now);
            continue;
        }
        const QueueSlot out = QueueDatagram(slot.address);
        const int length = ComposeNotice(out.text, out.capacity, command, slot.address, name, subject,
                                         out.packetId, note);
        // Names and notes are cut to 63 characters on the way in, so every
        // notice fits: a failure here is a fault of ours, not of the input.
        TOLVANE_CHECK(length >= 0);
        SetQueuedLength(static_cast<std::size_t>(length));
    }
    SendQueuedDatagrams();
}

}  // namespace tolvane
