#include "shell/port_argument.h"

#include "protocol/white_space.h"

namespace tolvane {

std::uint16_t ReadPortArgument(const char* argument) {
    const char* at = argument;
    while (IsSpace(*at)) {
        ++at;
    }
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') {
        ++at;
    }
    // Arithmetic modulo 2^16 throughout: unsigned wrap-around is well defined.
    std::uint16_t value = 0;
    while (*at >= '0' && *at <= '9') {
        value = static_cast<std::uint16_t>(value * 10U + static_cast<unsigned>(*at - '0'));
        ++at;
    }
    return negative ? static_cast<std::uint16_t>(0U - value) : value;
}

}  // namespace tolvane
