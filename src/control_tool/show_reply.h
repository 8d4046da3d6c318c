// A checked reply as a person, a script or Prometheus reads it. Each builds
// the whole text first, so that nothing is ever printed by halves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control_tool/control_reply.h"

namespace tolvane::control {

std::string StatusText(const StatusReply& status);
std::string StatusJson(const StatusReply& status);

std::string MembersText(const std::vector<MemberRecord>& members);
std::string MembersJson(const std::vector<MemberRecord>& members);

// The metrics in Prometheus's text format; with no status (no server, or no
// reply that could be read), tolvane_up 0 alone.
std::string MetricsText(const StatusReply* status);

}  // namespace tolvane::control
