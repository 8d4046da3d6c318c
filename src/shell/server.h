#pragma once

#include "version.h"

namespace tolvane {

// Start-up and the receive loop. Returns -1 when the endpoint cannot be
// opened; otherwise it serves until the process is stopped, or under a
// service manager until a stop is asked for (then 0).
int RunServer(int argc, char** argv);

}  // namespace tolvane
