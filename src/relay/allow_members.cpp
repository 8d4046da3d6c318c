#include "relay/allow_members.h"

#include <cstdio>

#include "protocol/shown_bytes.h"
#include "protocol/text_writer.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"

namespace tolvane {

int ApplyAllowList(const AllowList& list) {
    ServerAllowList = list;
    int forgotten = 0;
    for (int i = 0; i < kClientSlots; ++i) {
        const ClientSlot& slot = ClientTable[static_cast<std::size_t>(i)];
        if (!slot.inUse || AllowListAdmits(list, slot.address)) {
            continue;
        }
        // Room for a name of 63 bytes each shown as four.
        char line[512];
        TextWriter out{line, sizeof line - 1};
        out.Append("forgot ");
        out.AppendAddress(slot.address);
        out.Append(" (name ");
        AppendShownBytes(out, slot.Name());
        out.Append("): outside the allow-list");
        line[out.length] = '\0';
        (void)std::fprintf(stderr, "%s\n", line);
        (void)LeaveClient(slot.address);
        ++forgotten;
    }
    return forgotten;
}

}  // namespace tolvane
