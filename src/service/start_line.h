// The service's own line in the log, right after the banner, saying whether
// this start took over the members kept from the previous run. A server run
// by hand never writes it, so a reader of the log alone can tell a restart
// that kept the table from a start that began empty.
#pragma once

#include <string_view>

namespace tolvane {

// The lines, as a reader of the log matches them (the restored one goes on
// with ", N members, Packet-Id P").
inline constexpr std::string_view kStartLinePrefix = "** service start: ";
inline constexpr std::string_view kStartLineKept = "** service start: table kept";
inline constexpr std::string_view kStartLineEmpty = "** service start: empty table";

// Writes the line for ThisStart() to the log.
void LogServiceStartLine();

}  // namespace tolvane
