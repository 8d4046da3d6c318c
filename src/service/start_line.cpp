#include "service/start_line.h"

#include <cstdio>

#include "control/start_record.h"
#include "log/log.h"

namespace tolvane {

void LogServiceStartLine() {
    const StartRecord& start = ThisStart();
    char line[128];
    switch (start.kind) {
    case StartKind::Restored:
        (void)std::snprintf(line, sizeof line, "%.*s, %d member%s, Packet-Id %u\n",
                            static_cast<int>(kStartLineKept.size()), kStartLineKept.data(), start.members,
                            start.members == 1 ? "" : "s", static_cast<unsigned>(start.packetId));
        break;
    case StartKind::Refused:
        (void)std::snprintf(line, sizeof line, "%.*s, the kept one refused\n",
                            static_cast<int>(kStartLineEmpty.size()), kStartLineEmpty.data());
        break;
    case StartKind::Fresh:
    case StartKind::ByHand:
        (void)std::snprintf(line, sizeof line, "%.*s, nothing kept\n", static_cast<int>(kStartLineEmpty.size()),
                            kStartLineEmpty.data());
        break;
    }
    LogWrite(line);
}

}  // namespace tolvane
