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

}  // namespace tolvane
