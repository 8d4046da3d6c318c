// tolvane-log sessions: one line per session, for a person (name, address,
// from, to, how long, how it ended) or (--json) for a program.
#pragma once

#include <string>

#include "log_tool/block_filter.h"
#include "log_tool/sessions.h"

namespace tolvane {

// Whether `session` is of the name and address asked for, and overlaps the
// span of time asked for; one of unknown times cannot be placed in a span.
bool SessionMatches(const BlockFilter& filter, const Session& session);

// The session's line, its line feed included.
void AppendSessionLine(std::string& out, const Session& session, bool json);

}  // namespace tolvane
