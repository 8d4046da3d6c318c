#include "protocol/shown_bytes.h"

#include <cstddef>

namespace tolvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// One byte as it is shown, into `out` (4 bytes at least); returns its length.
std::size_t ShowByte(char c, char* out) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
        out[0] = '\\';
        out[1] = '\\';
        return 2;
    }
    if (byte < 0x20 || byte >= 0x7f) {
        out[0] = '\\';
        out[1] = 'x';
        out[2] = kHex[byte >> 4];
        out[3] = kHex[byte & 15];
        return 4;
    }
    out[0] = c;
    return 1;
}

}  // namespace

std::string ShownBytes(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        char shown[4];
        out.append(shown, ShowByte(c, shown));
    }
    return out;
}

void AppendShownBytes(TextWriter& out, std::string_view bytes) {
    for (const char c : bytes) {
        char shown[4];
        out.Append(std::string_view(shown, ShowByte(c, shown)));
    }
}

void AppendJsonString(std::string& out, std::string_view bytes) {
    out += '"';
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string JsonString(std::string_view bytes) {
    std::string out;
    AppendJsonString(out, bytes);
    return out;
}

}  // namespace tolvane
