#include "relay/welcome_setting.h"

namespace tolvane {

int ReadWelcomeSetting(std::string_view text, bool& on) {
    if (text == "on") {
        on = true;
        return 0;
    }
    if (text == "off") {
        on = false;
        return 0;
    }
    return -1;
}

}  // namespace tolvane
