#include "shell/welcome_environment.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/shown_bytes.h"
#include "relay/welcome.h"
#include "relay/welcome_setting.h"

namespace tolvane {

int TakeWelcomeFromEnvironment() {
    const std::string name(kWelcomeSettingName);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        WelcomeOn = false;
        return 0;
    }
    if (ReadWelcomeSetting(value, WelcomeOn) != 0) {
        (void)std::fprintf(stderr, "tolvane-server: %s=%s is neither on nor off\n", name.c_str(),
                           ShownBytes(value).c_str());
        return -1;
    }
    return 0;
}

}  // namespace tolvane
