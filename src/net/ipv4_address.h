// The IPv4 address, the type every layer passes around, and its dotted-decimal text.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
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

// Reads FormatAddress's form back, strictly: four parts of 1 to 3 digits,
// each at most 255 and without a leading zero (which some readers take for
// octal, so that "010" would name another host to them), and nothing else.
// Returns 0 with `address` set, or -1.
constexpr int ReadDottedAddress(std::string_view text, Ipv4Address& address) {
    std::array<unsigned char, 4> parts{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < parts.size(); ++part) {
        if (part != 0) {
            if (at >= text.size() || text[at] != '.') {
                return -1;
            }
            ++at;
        }
        const std::size_t first = at;
        unsigned value = 0;
        while (at < text.size() && at - first < 3 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        const std::size_t digits = at - first;
        if (digits == 0 || value > 255 || (digits > 1 && text[first] == '0')) {
            return -1;
        }
        parts[part] = static_cast<unsigned char>(value);
    }
    if (at != text.size()) {
        return -1;
    }
    address = std::bit_cast<Ipv4Address>(parts);
    return 0;
}

}  // namespace tolvane
