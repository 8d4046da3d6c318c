// The forget settings, as the server program reads them from its
// environment: TOLVANE_FORGET_UNREACHABLE and TOLVANE_FORGET_SILENT, each a
// time span (relay/time_span.h) from 10 s to 3650 d. Unset, nobody is
// forgotten.
#pragma once

#include <cstddef>

namespace tolvane {

// Room for both lines of ReadForgetSettings.
inline constexpr std::size_t kForgetProblemsCapacity = 2400;

// Reads both into Forgetting. 0, or -1 with one line in `problems` (of
// `capacity` bytes, NUL-terminated) for each value it cannot use: the
// server then does not start.
int ReadForgetSettings(char* problems, std::size_t capacity);

}  // namespace tolvane
