// TOLVANE_ALLOW, the networks the server takes datagrams from, read from the
// environment at start-up. Unset, everyone may send, as always.
#pragma once

namespace tolvane {

// Reads TOLVANE_ALLOW into the server's allow-list. Returns 0, or -1 after
// a line on standard error that names the value and what is wrong with it.
int ReadAllowSetting();

}  // namespace tolvane
