// The server without a service manager's store: the Windows build.
#include "control/start_record.h"
#include "net/clock.h"
#include "service/service.h"

namespace tolvane {

// Nothing is ever kept: the record says only when this run began.
void ServiceStart() { ThisStart().startedAt = WallClockSeconds(); }

void ServiceReady() {}

void ServiceOpenFailed() {}

int ServiceAwaitDatagram() { return 0; }

void ServiceShowMembers() {}

}  // namespace tolvane
