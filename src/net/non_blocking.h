// A descriptor made non-blocking (POSIX): its other flags kept.
#pragma once

namespace tolvane {

// Sets O_NONBLOCK on `descriptor`. 0, or -1 with errno set.
int SetNonBlocking(int descriptor);

}  // namespace tolvane
