// The forget settings, as the server program reads them from its
// environment: TOLVANE_FORGET_UNREACHABLE and TOLVANE_FORGET_SILENT, each a
// time span (relay/time_span.h) from 10 s to 3650 d. Unset, nobody is
// forgotten.
#pragma once

namespace tolvane {

// Reads both into Forgetting. 0, or -1 after one line on standard error for
// each value it cannot use (the server then does not start).
int ReadForgetSettings();

}  // namespace tolvane
