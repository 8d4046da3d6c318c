#pragma once

#include <string_view>

#include "net/ipv4_address.h"
#include "protocol/command.h"

namespace tolvane {

// Sends one notice of `command` about `subject` to every slot in use, in slot
// order, each with its own Packet-Id. A failed send is passed over silently.
void RelayNotice(Command command, std::string_view name, Ipv4Address subject, std::string_view note);

}  // namespace tolvane
