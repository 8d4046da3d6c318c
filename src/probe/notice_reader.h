// The probe's own reading of a notice, From-Address included, and its
// readable one-line form. The server's parser is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::probe {

struct NoticeView {
    bool tagged = false;  // the text opens with the protocol tag line
    std::string command;
    std::string to;
    std::string from;
    std::string fromAddress;
    std::string packetId;
    std::string absence;
};

// Splits the text at CR LF (or a lone LF) and takes "Name: value" header lines
// up to the empty line; the value is everything after ": ".
NoticeView ReadNotice(std::string_view text);

// Bytes below 0x20, 0x7f and above are shown as \xNN, and the backslash as \\.
std::string Escape(std::string_view text);

// "join from alice at 198.18.1.1, packet 3, note: away".
std::string Describe(const NoticeView& notice);

}  // namespace tolvane::probe
