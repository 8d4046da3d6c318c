// What a block of the log says, read with the server's own parser: the
// announcement a client made, the notice the server sent, or neither.
#pragma once

#include <cstdint>
#include <string_view>

#include "log_tool/block_reader.h"
#include "protocol/parse_notice.h"

namespace tolvane {

enum class Says : std::uint8_t {
    Join,
    Leave,
    Absence,
    OtherCommand,  // a Command the server ignores
    NoCommand,     // the tag, but no Command it can read
    Notice,        // a server's notice (what the server sends; ignored when received)
    Invalid,       // no tag: "invalid packet header."
    Line,          // not a datagram: an error line, a banner, the start line
};

struct BlockMeaning {
    Says says = Says::Line;
    std::int32_t command = 0;
    ParsedNotice parsed;  // the views below point into it
    std::string_view name, note, to, packetId, fromAddress;
    // A sent join about another member, to a newcomer alone: set by the
    // caller, who knows the blocks before (welcome_blocks.h).
    bool welcome = false;
};

// Reads `block` as the server would have. For a sent block, Says is the
// Command of the notice (join, leave, absence), since every sent block is one.
void ReadMeaning(const LogBlock& block, BlockMeaning& out);

// The server's parser logs "invalid packet header." to its own log: the
// reader keeps those lines out of its output. Call once before ReadMeaning.
void QuietParser();

}  // namespace tolvane
