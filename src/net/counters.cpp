#include "net/counters.h"

namespace tolvane {

ServerCounters Counters;

}  // namespace tolvane
