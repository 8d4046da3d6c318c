#include "log_tool/block_meaning.h"

#include "log/log.h"
#include "protocol/command.h"

namespace tolvane {

void QuietParser() {
    SetLogOutput([](std::string_view) {});
}

void ReadMeaning(const LogBlock& block, BlockMeaning& out) {
    out.says = Says::Line;
    out.command = 0;
    out.name = out.note = out.to = out.packetId = out.fromAddress = {};
    out.welcome = false;
    if (block.kind != BlockKind::Received && block.kind != BlockKind::Sent) {
        return;
    }
    if (ParseNotice(block.Text(), out.parsed) != 0) {
        out.says = Says::Invalid;
        return;
    }
    const HeaderValues& values = out.parsed.values;
    out.name = values.Get(HeaderIndex::From);
    out.note = values.Get(HeaderIndex::Absence);
    out.to = values.Get(HeaderIndex::To);
    out.packetId = values.Get(HeaderIndex::PacketId);
    out.fromAddress = out.parsed.FromAddress();
    if (ReadCommand(values.Get(HeaderIndex::Command), out.command) != 0) {
        out.says = Says::NoCommand;
        return;
    }
    if (block.kind == BlockKind::Received && IsServerNotice(out.parsed)) {
        out.says = Says::Notice;
        return;
    }
    switch (out.command) {
    case CommandJoin:
        out.says = Says::Join;
        break;
    case CommandLeave:
        out.says = Says::Leave;
        break;
    case CommandAbsence:
        out.says = Says::Absence;
        break;
    default:
        out.says = Says::OtherCommand;
        break;
    }
}

}  // namespace tolvane
