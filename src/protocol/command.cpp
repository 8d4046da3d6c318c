/*
 * Scans the text once with a single index, past white space, sign and digits, and leaves `command`
 * unchanged when no digit turns up.
 */
#include "protocol/command.h"

#include "protocol/white_space.h"

namespace tolvane {

int ReadCommand(std::string_view value, std::int32_t& command) {
    std::size_t at = 0;
    while (at < value.size() && IsSpace(value[at])) {
        ++at;
    }
    const bool negative = at < value.size() && value[at] == '-';
    if (at < value.size() && (value[at] == '+' || value[at] == '-')) {
        ++at;
    }
    const std::size_t digitsStart = at;
    std::uint32_t magnitude = 0;  // unsigned, so that overflow wraps without undefined behaviour
    while (at < value.size() && value[at] >= '0' && value[at] <= '9') {
        // Wraps modulo 2^32: "4294967297" ends as 1, the same as CommandJoin.
        magnitude = magnitude * 10U + static_cast<std::uint32_t>(value[at] - '0');
        ++at;
    }
    if (at == digitsStart) {
        return -1;
    }
    // For "-1" this gives 4294967295, which the cast below turns into -1.
    if (negative) {
        magnitude = 0U - magnitude;
    }
    command = static_cast<std::int32_t>(magnitude);
    return 0;
}

}  // namespace tolvane
