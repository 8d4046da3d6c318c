// The Command header's values, and how a received one is read.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane {

enum Command : std::int32_t {
    CommandJoin = 1,
    CommandLeave = 2,
    CommandAbsence = 4,
};

// Reads a Command value as a decimal integer: leading white space, an
// optional sign, one or more digits accumulated in 32 bits that wrap, the
// rest ignored. Returns -1 when there are no digits.
int ReadCommand(std::string_view value, std::int32_t& command);

}  // namespace tolvane
