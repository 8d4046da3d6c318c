// The benchmarks' platform: what every receive hands out, set by a benchmark.
#pragma once

#include <string_view>

#include "net/ipv4_address.h"

namespace tolvane {

// Every receive from now on yields these bytes from `source`.
void SetEveryReceive(std::string_view bytes, Ipv4Address source);

}  // namespace tolvane
