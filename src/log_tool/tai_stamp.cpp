#include "log_tool/tai_stamp.h"

#include <array>
#include <cstring>

namespace tolvane {
namespace {

constexpr std::uint64_t kTaiEpochLabel = std::uint64_t{1} << 62;  // TAI64's label of 1970

constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The value of hexadecimal `digits`; false when one is not a digit.
bool ReadHex(std::string_view digits, std::uint64_t& value) {
    value = 0;
    for (const char c : digits) {
        const int v = HexValue(c);
        if (v < 0) {
            return false;
        }
        value = value << 4 | static_cast<std::uint64_t>(v);
    }
    return true;
}

}  // namespace

int StampNanoseconds(std::string_view stamp, std::int64_t& nanoseconds) {
    std::uint64_t seconds = 0;
    std::uint64_t fraction = 0;
    if (stamp.size() != kStampLength || stamp[0] != '@' || !ReadHex(stamp.substr(1, 16), seconds) ||
        !ReadHex(stamp.substr(17, 8), fraction) || fraction >= 1000000000U) {
        return -1;
    }
    // Years 1970 to 2262: the range of signed 64-bit nanoseconds.
    constexpr std::uint64_t kMaxSeconds = 9'000'000'000;
    const std::uint64_t first = kTaiEpochLabel + static_cast<std::uint64_t>(kTaiAheadOfUtc);
    if (seconds < first || seconds - first > kMaxSeconds) {
        return -1;
    }
    nanoseconds = static_cast<std::int64_t>(seconds - first) * 1'000'000'000 + static_cast<std::int64_t>(fraction);
    return 0;
}

}  // namespace tolvane
