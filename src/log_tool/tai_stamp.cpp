#include "log_tool/tai_stamp.h"

#include <array>
#include <cstring>

#include "protocol/hex_digits.h"

namespace tolvane {
namespace {

constexpr std::uint64_t kTaiEpochLabel = std::uint64_t{1} << 62;  // TAI64's label of 1970

}  // namespace

int StampNanoseconds(std::string_view stamp, std::int64_t& nanoseconds) {
    std::uint64_t seconds = 0;
    std::uint64_t fraction = 0;
    if (stamp.size() != kStampLength || stamp[0] != '@' || !ReadHexNumber(stamp.substr(1, 16), HexLetters::EitherCase, seconds) ||
        !ReadHexNumber(stamp.substr(17, 8), HexLetters::EitherCase, fraction) || fraction >= 1000000000U) {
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
