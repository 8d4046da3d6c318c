// A user's name from the system's user database, for the journal's line of
// a forget. The Windows build has no such database, and no control socket.
#pragma once

#include "protocol/text_writer.h"

namespace tolvane {

// Appends the name of the user with `uid`, shown byte-safe; false, with
// nothing appended, when the database has none.
bool AppendUserName(TextWriter& out, long long uid);

}  // namespace tolvane
