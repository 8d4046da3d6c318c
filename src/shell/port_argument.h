#pragma once

#include <cstdint>

namespace tolvane {

// The port named by the first command-line argument, read as atoi reads a
// number (leading white space, an optional sign, the digits up to the first
// other character; no digits is 0), taken modulo 65536. The reduction happens
// digit by digit, so a number of any length gives the same port everywhere.
std::uint16_t ReadPortArgument(const char* argument);

}  // namespace tolvane
