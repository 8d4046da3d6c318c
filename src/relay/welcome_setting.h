// The welcome setting's value as an operator writes it ("on" or "off"),
// wherever it comes from: the server program's environment, or another
// platform's own store of settings.
#pragma once

#include <string_view>

namespace tolvane {

inline constexpr std::string_view kWelcomeSettingName = "TOLVANE_WELCOME";

// `text` is exactly "on" or "off": 0 with `on` set. Anything else, the empty
// text and other cases of letters included, is -1 with `on` unchanged.
int ReadWelcomeSetting(std::string_view text, bool& on);

}  // namespace tolvane
