#include "relay/forget_members.h"

#include <cstdio>

#include "log/log.h"
#include "net/counters.h"
#include "net/elapsed.h"
#include "protocol/shown_bytes.h"
#include "protocol/text_writer.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"

namespace tolvane {

ForgetSettings Forgetting;

namespace {

// How often, at the most, the loop wakes to look: a forget may come this
// much after it is due.
constexpr int kLookEveryMilliseconds = 1000;

enum class Reason { Unreachable, Silent };

void Forget(int index, Reason reason, std::int64_t now) {
    const ClientSlot& slot = ClientTable[static_cast<std::size_t>(index)];
    const Ipv4Address address = slot.address;
    LogWrite(kForgottenLinePrefix);
    LogWrite(FormatAddress(address).View());
    LogWrite(reason == Reason::Unreachable ? kForgottenUnreachable : kForgottenSilent);
    LogWrite("\n");
    // The journal's line, with the figures: room for a name of 63 bytes each
    // shown as four.
    char line[512];
    TextWriter out{line, sizeof line - 1};
    out.Append("forgot ");
    out.AppendAddress(address);
    out.Append(" (name ");
    AppendShownBytes(out, slot.Name());
    if (reason == Reason::Unreachable) {
        out.Append("): unreachable, ");
        out.AppendDecimal(slot.bounces);
        out.Append(slot.bounces == 1 ? " notice" : " notices");
        out.Append(" undelivered in ");
        out.AppendDecimal(MillisecondsSince(slot.firstBounceAt, now) / 1000);
        out.Append(" s with nothing heard from it (TOLVANE_FORGET_UNREACHABLE=");
        out.AppendDecimal(Forgetting.unreachable / 1000);
    } else {
        out.Append("): silent, nothing heard from it for ");
        out.AppendDecimal(MillisecondsSince(slot.heardAt, now) / 1000);
        out.Append(" s (TOLVANE_FORGET_SILENT=");
        out.AppendDecimal(Forgetting.silent / 1000);
    }
    out.Append("s)");
    line[out.length] = '\0';
    (void)std::fprintf(stderr, "%s\n", line);
    if (reason == Reason::Unreachable) {
        ++Counters.forgottenUnreachable;
    } else {
        ++Counters.forgottenSilent;
    }
    LeaveClient(address);
}

}  // namespace

int ForgetWaitMilliseconds() {
    return Forgetting.unreachable > 0 || Forgetting.silent > 0 ? kLookEveryMilliseconds : -1;
}

int ForgetDueMembers(std::int64_t now) {
    if (Forgetting.unreachable <= 0 && Forgetting.silent <= 0) {
        return 0;
    }
    int forgotten = 0;
    for (int i = 0; i < kClientSlots; ++i) {
        const ClientSlot& slot = ClientTable[static_cast<std::size_t>(i)];
        if (!slot.inUse) {
            continue;
        }
        // A mark is cleared by anything heard: one that stands means
        // nothing was heard since its first bounce.
        if (Forgetting.unreachable > 0 && slot.bounces > 0 &&
            MillisecondsSince(slot.firstBounceAt, now) >= Forgetting.unreachable) {
            Forget(i, Reason::Unreachable, now);
            ++forgotten;
        } else if (Forgetting.silent > 0 && MillisecondsSince(slot.heardAt, now) >= Forgetting.silent) {
            Forget(i, Reason::Silent, now);
            ++forgotten;
        }
    }
    return forgotten;
}

}  // namespace tolvane
