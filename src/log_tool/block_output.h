// One line per block, for a person or (--json) for a program. Every byte
// that came from the network is shown with the one escaping rule
// (ShownBytes); in JSON each byte is the character of the same number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log_tool/block_meaning.h"
#include "log_tool/block_reader.h"

namespace tolvane {

// "2026-12-24 22:01:13.042" in local time; seconds alone without `millis`.
void AppendLocalTime(std::string& out, std::int64_t nanoseconds, bool millis);

// "2026-12-24T21:01:13.042811905Z".
void AppendUtcTime(std::string& out, std::int64_t nanoseconds);

// The block's line, its line feed included. `meaning` is read here unless
// `parsed` says it has been.
void AppendBlockLine(std::string& out, const LogBlock& block, BlockMeaning& meaning, bool parsed, bool json);

}  // namespace tolvane
