// The log writer's stamp at the start of every line: "@", a TAI64N label in
// 24 hexadecimal digits (seconds, then nanoseconds), and a space. Labels sort
// as text in time order, whatever the time zone or a change of summer time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvane {

inline constexpr std::size_t kStampLength = 25;  // "@" and 24 digits, without the space

// TAI is ahead of UTC by 37 s since the leap second at the end of 2016, the
// last one announced: labels of earlier years read 1 s or more off.
inline constexpr std::int64_t kTaiAheadOfUtc = 37;

namespace detail {

// True when all 8 bytes of `word` are lower-case hexadecimal digits, as the
// writer writes them. Every line of a long log is looked at here, so the
// bytes are tested side by side: adding 0x80 less a bound sets a byte's top
// bit exactly when the byte is at least that bound (no byte of a word that
// passes the first test carries into the next).
inline bool AllHexDigits(std::uint64_t word) {
    constexpr std::uint64_t kTops = 0x8080808080808080;
    constexpr auto Below = [](int bound) { return static_cast<std::uint64_t>(bound) * 0x0101010101010101; };
    if ((word & kTops) != 0) {
        return false;
    }
    const std::uint64_t fromZero = word + Below(0x80 - '0');
    const std::uint64_t pastNine = word + Below(0x80 - '9' - 1);
    const std::uint64_t fromA = word + Below(0x80 - 'a');
    const std::uint64_t pastF = word + Below(0x80 - 'f' - 1);
    return (((fromZero & ~pastNine) | (fromA & ~pastF)) & kTops) == kTops;
}

}  // namespace detail

// True when `line` opens with a stamp and its space: `stamp` is the label
// ("@" included) and `body` the rest. Otherwise `body` is the whole line.
inline bool SplitStamp(std::string_view line, std::string_view& stamp, std::string_view& body) {
    if (line.size() > kStampLength && line[0] == '@' && line[kStampLength] == ' ') {
        std::array<std::uint64_t, 3> words{};
        std::memcpy(words.data(), line.data() + 1, sizeof words);
        if (detail::AllHexDigits(words[0]) && detail::AllHexDigits(words[1]) && detail::AllHexDigits(words[2])) {
            stamp = std::string_view(line.data(), kStampLength);
            body = std::string_view(line.data() + kStampLength + 1, line.size() - kStampLength - 1);
            return true;
        }
    }
    stamp = {};
    body = line;
    return false;
}

// The moment a label names, in nanoseconds since 1970 UTC; -1 for a text
// that is not a label, or one outside the years 1970 to 2262.
int StampNanoseconds(std::string_view stamp, std::int64_t& nanoseconds);

}  // namespace tolvane
