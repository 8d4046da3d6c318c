// The Windows build: no user database, and no control socket to ask it for.
#include "control/user_name.h"

namespace tolvane {

bool AppendUserName(TextWriter& /*out*/, long long /*uid*/) { return false; }

}  // namespace tolvane
