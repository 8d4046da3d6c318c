// Bounded text building without printf: the layouts of notices and log lines
// are fixed, so a few appenders are all that is needed.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvane {

// An IPv4 address as the sockets interface hands it over: network byte order,
// so its bytes in memory are the four parts of the dotted-decimal form.
using Ipv4Address = std::uint32_t;

// Longest dotted-decimal form: "255.255.255.255".
inline constexpr std::size_t kMaxAddressText = 15;

// An address in dotted-decimal form. Four parts of at most three digits and
// three dots: the buffer holds the longest form, so nothing can be cut.
struct AddressText {
    std::array<char, kMaxAddressText> bytes{};
    std::size_t length = 0;

    [[nodiscard]] std::string_view View() const { return {bytes.data(), length}; }
};
static_assert(4 * 3 + 3 == kMaxAddressText);

constexpr AddressText FormatAddress(Ipv4Address address) {
    AddressText text;
    const auto parts = std::bit_cast<std::array<unsigned char, 4>>(address);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const unsigned part = parts[i];
        if (i != 0) {
            text.bytes[text.length++] = '.';
        }
        if (part >= 100) {
            text.bytes[text.length++] = static_cast<char>('0' + part / 100);
        }
        if (part >= 10) {
            text.bytes[text.length++] = static_cast<char>('0' + part / 10 % 10);
        }
        text.bytes[text.length++] = static_cast<char>('0' + part % 10);
    }
    return text;
}

// Appends to a caller-owned buffer and never writes past `capacity`; once
// something did not fit, `overflowed` stays set and the length stays put.
struct TextWriter {
    char* data;
    std::size_t capacity;
    std::size_t length = 0;
    bool overflowed = false;

    void Append(std::string_view text) {
        if (overflowed || text.size() > capacity - length) {
            overflowed = true;
            return;
        }
        if (!text.empty()) {
            std::memcpy(data + length, text.data(), text.size());
        }
        length += text.size();
    }

    void AppendDecimal(std::int64_t value) {
        char digits[24];
        std::size_t count = 0;
        // Work on the magnitude as unsigned so that the lowest value needs no special case.
        std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                            : static_cast<std::uint64_t>(value);
        do {
            digits[sizeof digits - 1 - count] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
            ++count;
        } while (magnitude != 0);
        if (value < 0) {
            digits[sizeof digits - 1 - count] = '-';
            ++count;
        }
        Append(std::string_view(digits + sizeof digits - count, count));
    }

    void AppendAddress(Ipv4Address address);

    [[nodiscard]] std::string_view View() const { return {data, length}; }
};

inline void TextWriter::AppendAddress(Ipv4Address address) { Append(FormatAddress(address).View()); }

}  // namespace tolvane
