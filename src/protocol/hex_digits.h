// Hexadecimal, as the server writes bytes for people and programs (\xHH in a
// shown name, the control socket's names and notes) and as the programs
// beside it read them back (those, and the log's TAI64N labels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// The digits the server writes: lowercase.
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// Which letters a reader takes: those the server writes, or either case
// (from a person, or from another program such as the log writer).
enum class HexLetters { Lowercase, EitherCase };

// The value of one hexadecimal digit, or -1 for any other character.
constexpr int HexDigitValue(char c, HexLetters letters) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (letters == HexLetters::EitherCase && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The number that `digits` (16 at most) write, high digit first; false when
// one is not a digit.
constexpr bool ReadHexNumber(std::string_view digits, HexLetters letters, std::uint64_t& value) {
    value = 0;
    if (digits.size() > 16) {
        return false;
    }
    for (const char c : digits) {
        const int digit = HexDigitValue(c, letters);
        if (digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return true;
}

// The bytes that pairs of digits write, appended to `bytes`; false when the
// count is odd or a character is not a digit.
inline bool AppendHexBytes(std::string_view pairs, HexLetters letters, std::string& bytes) {
    if (pairs.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const int high = HexDigitValue(pairs[i], letters);
        const int low = HexDigitValue(pairs[i + 1], letters);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

}  // namespace tolvane
