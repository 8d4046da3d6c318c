#include "protocol/parse_notice.h"

#include <algorithm>

#include "log/log.h"
#include "log/log_words.h"
#include "protocol/white_space.h"

// The parser reads texts exactly as every server of this protocol does, and
// clients rely on it, quirks included. Each quirk below is intended; the case
// that pins it is named beside it (tests/support/parse_cases.h, run as
// Cases/ParseNoticeTest.ValuesAndVerdict/<name>, and by the Wireshark
// dissector's differential).

namespace tolvane {
namespace {

// Only spaces and colons separate a name from its value, not tabs
// ("tab after the colon", "spaces and colons make the separator").
constexpr bool IsSeparator(char c) { return c == ':' || c == ' '; }

// The first white-space-delimited token of `text` at or after `from`, which is
// moved past it. Empty when there is none.
std::string_view NextToken(std::string_view text, std::size_t& from) {
    while (from < text.size() && IsSpace(text[from])) {
        ++from;
    }
    const std::size_t start = from;
    while (from < text.size() && !IsSpace(text[from])) {
        ++from;
    }
    return text.substr(start, from - start);
}

// A value is kept to 63 characters ("a value is cut to 63 characters").
void StoreValue(std::array<char, 128>& field, std::string_view value) {
    const std::size_t length = std::min(value.size(), kMaxValueLength);
    value.copy(field.data(), length);
    field[length] = '\0';
}

// One header line, CR and LF already cut off.
void ParseHeaderLine(std::string_view line, ParsedNotice& out) {
    // Only the first 127 characters are looked at ("an over-long line is read
    // as its first 127 characters", "a name pushed past 127 characters is cut
    // and unknown").
    line = line.substr(0, kMaxLineLength);
    std::size_t at = 0;
    const std::string_view token = NextToken(line, at);
    if (token.empty()) {
        return;
    }
    // The last character of the token is taken to be the colon and dropped
    // unseen ("last character of the name dropped unseen", "no space after the
    // colon", "space before the colon").
    const std::string_view name = token.substr(0, token.size() - 1);

    std::string_view value;
    if (at < line.size() && IsSeparator(line[at])) {
        while (at < line.size() && IsSeparator(line[at])) {
            ++at;
        }
        // One token: the rest of the line is not part of the value
        // ("single-token value").
        value = NextToken(line, at);
    }

    if (name == kFromAddressName) {
        out.hasFromAddress = true;
        StoreValue(out.fromAddress, value);
        return;
    }
    // Names are case-sensitive ("header name case"), and a later line of a
    // name replaces an earlier one ("the later duplicate wins").
    const int index = FindHeader(name);
    if (index >= 0) {
        StoreValue(out.values.field[static_cast<std::size_t>(index)], value);
    }
}

}  // namespace

bool IsServerNotice(const ParsedNotice& notice) {
    return notice.hasFromAddress && !notice.values.Get(HeaderIndex::To).empty() &&
           !notice.values.Get(HeaderIndex::PacketId).empty();
}

int ParseNotice(std::string_view text, ParsedNotice& out) {
    if (ReadNotice(text, out) != 0) {
        LogWrite(kInvalidHeaderLine);
        LogWrite("\n");
        return -1;
    }
    return 0;
}

int ReadNotice(std::string_view text, ParsedNotice& out) {
    out = ParsedNotice{};

    std::size_t at = 0;
    const std::string_view tag = NextToken(text, at);
    if (tag != ProtocolTag) {
        return -1;
    }

    // Counted from the start of the text, whatever white space stood before
    // the tag: the tag is expected first, followed by CR LF ("one space before
    // the tag").
    std::size_t position = tag.size() + 2;
    while (position < text.size()) {
        const std::string_view rest = text.substr(position);
        const std::size_t length = std::min(rest.find_first_of("\r\n"), rest.size());
        if (length == 0) {
            break;  // the empty line that closes the headers
        }
        ParseHeaderLine(rest.substr(0, length), out);
        // Lines are taken to end in exactly CR LF, so a line ended by LF alone
        // costs the next line its first character ("LF-only lines lose each
        // next line's first character"); the position advances by the whole
        // line even past 127 ("the line's position still advances by its
        // whole length").
        position += length + 2;
    }
    return 0;
}

}  // namespace tolvane
