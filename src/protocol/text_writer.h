// Bounded text building without printf: the layouts of notices and log lines
// are fixed, so a few appenders are all that is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "net/ipv4_address.h"

namespace tolvane {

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
