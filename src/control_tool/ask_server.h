// One request to the server's control socket and its one reply, taken from
// the server alone and within a time limit.
#pragma once

#include <string>

namespace tolvane::control {

// Sends `request` to the socket at `path` and waits at most `seconds` for
// the reply, in `reply`. Returns 0; 1 for a datagram too long to be a
// reply; -1 when no server answered in time. The reason is then in `why`.
int AskServer(const std::string& path, double seconds, const std::string& request, std::string& reply,
              std::string& why);

}  // namespace tolvane::control
