// Testing a received text for the tag and splitting it into header values.
#pragma once

#include <string_view>

#include "protocol/notice_headers.h"

namespace tolvane {

struct ParsedNotice {
    HeaderValues values;
    // A header line named From-Address was read. Servers write one into every
    // notice; clients have no reason to. Its value, kept as any other, plays
    // no part in what the server does: the subject is the datagram's source.
    bool hasFromAddress = false;
    std::array<char, 128> fromAddress{};

    [[nodiscard]] std::string_view FromAddress() const {
        // cppcheck-suppress returnDanglingLifetime
        return fromAddress.data();
    }
};

// A notice as servers send them: servers address every notice To a member
// and number it, with a From-Address line; a client's announcement has no
// reason to carry all three.
bool IsServerNotice(const ParsedNotice& notice);

// Returns 0 and fills `out` when the text opens with the tag; otherwise logs
// "invalid packet header." and returns -1. `out` is emptied either way.
int ParseNotice(std::string_view text, ParsedNotice& out);

// The same, without a line in the log: for a datagram that is not logged.
int ReadNotice(std::string_view text, ParsedNotice& out);

}  // namespace tolvane
