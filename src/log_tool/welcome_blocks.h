// Which sent blocks of the log are a welcome. The server handles one datagram
// at a time: a received join from N is followed by the relay of it, every
// notice about N; when the server welcomes newcomers, then by join notices
// about each other member, to N alone. No other pass sends a join notice
// about any host but the one whose datagram it handles.
#pragma once

#include "log_tool/block_meaning.h"
#include "log_tool/block_reader.h"

namespace tolvane {

struct WelcomeBlocks {
    bool known = false;  // a datagram has been received since the last start
    Ipv4Address lastSource = 0;
};

// Sees every block of the log, in order, whether it is shown or not.
void SeeForWelcome(WelcomeBlocks& context, const LogBlock& block);

// Whether `block`, the last one seen and read into `meaning`, is one of a
// welcome's notices.
bool IsWelcome(const WelcomeBlocks& context, const LogBlock& block, const BlockMeaning& meaning);

}  // namespace tolvane
