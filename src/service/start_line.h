// The service's own line in the log, right after the banner, saying whether
// this start took over the members kept from the previous run. A server run
// by hand never writes it, so a reader of the log alone can tell a restart
// that kept the table from a start that began empty.
#pragma once

#include "log/log_words.h"  // the lines' words, kStartLine...

namespace tolvane {

// Writes the line for ThisStart() to the log.
void LogServiceStartLine();

}  // namespace tolvane
