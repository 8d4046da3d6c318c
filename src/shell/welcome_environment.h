// The server program's welcome setting, from its environment.
#pragma once

namespace tolvane {

// Sets WelcomeOn from TOLVANE_WELCOME: off when it is unset. 0, or -1 after
// a line on standard error naming a value that is neither on nor off.
int TakeWelcomeFromEnvironment();

}  // namespace tolvane
