#include "relay/send_allowance.h"

namespace tolvane {

// No limit yet: every notice may go.
int NoticesAllowed(Ipv4Address /*address*/, int wanted) { return wanted < 0 ? 0 : wanted; }

}  // namespace tolvane
