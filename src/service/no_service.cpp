// The server without a service manager's store: the Windows build.
#include "service/service.h"

namespace tolvane {

void ServiceStart() {}

void ServiceReady() {}

void ServiceOpenFailed() {}

int ServiceAwaitDatagram() { return 0; }

void ServiceShowMembers() {}

}  // namespace tolvane
