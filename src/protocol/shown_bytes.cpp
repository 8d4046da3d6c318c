#include "protocol/shown_bytes.h"

#include <cstddef>

#include "protocol/hex_digits.h"

namespace tolvane {
namespace {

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
        out[2] = kHexDigits[byte >> 4];
        out[3] = kHexDigits[byte & 15];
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
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

bool UnshowBytes(std::string_view shown, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            bytes += shown[i];
        } else if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (i + 3 < shown.size() && shown[i + 1] == 'x') {
            if (!AppendHexBytes(shown.substr(i + 2, 2), HexLetters::EitherCase, bytes)) {
                return false;
            }
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

std::string JsonString(std::string_view bytes) {
    std::string out;
    AppendJsonString(out, bytes);
    return out;
}

}  // namespace tolvane
