// Testing a received text for the tag and splitting it into header values.
#pragma once

#include <string_view>

#include "protocol/notice_headers.h"

namespace tolvane {

struct ParsedNotice {
    HeaderValues values;
    // A header line named From-Address was read. Servers write one into every
    // notice; clients have no reason to.
    bool hasFromAddress = false;
};

// Returns 0 and fills `out` when the text opens with the tag; otherwise logs
// "invalid packet header." and returns -1. `out` is emptied either way.
int ParseNotice(std::string_view text, ParsedNotice& out);

}  // namespace tolvane
