#include <gtest/gtest.h>

#include "shell/port_argument.h"

namespace tolvane {
namespace {

TEST(ReadPortArgument, ReadsLikeAtoiModulo65536) {
    const struct {
        const char* argument;
        std::uint16_t port;
    } cases[] = {
        {"2427", 2427},    {"3000x", 3000}, {"-1", 65535},   {"abc", 0},
        {"--help", 0},     {"", 0},         {"70000", 4464}, {"65536", 0},
        {"65535", 65535},  {"  \t42", 42},  {"+80", 80},     {"4294967297", 1},
        {"-65537", 65535}, {"+-1", 0},      {"1 2", 1},      {"\n\v\f\r7", 7},
        {"0x10", 0},
        // Far beyond any integer type: 10^23 is a multiple of 2^16, so this is -1 mod 65536.
        {"99999999999999999999999", 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadPortArgument(c.argument), c.port) << '"' << c.argument << '"';
    }
}

}  // namespace
}  // namespace tolvane
