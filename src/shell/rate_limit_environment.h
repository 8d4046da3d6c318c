#pragma once

namespace tolvane {

// Sets the per-source rate limit from TOLVANE_RATE_LIMIT (relay/
// rate_limit_setting.h), and seeds its table. Unset, the limit stays off.
// A value that is none of its forms is named on standard error, and -1
// returned: the server does not start with a limit it was not given.
int ReadRateLimitEnvironment();

}  // namespace tolvane
