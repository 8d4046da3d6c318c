// A strict reader of JSON (RFC 8259) for the tests: it accepts exactly the
// grammar, so that output a script's parser would refuse is refused here,
// and gives the values back to compare. Strings keep their code points; a
// code point up to 255 is one byte, as tolvane-control writes bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::e2e {

struct JsonValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a number's digits as written, or a string's bytes (code points above 255 as '?')
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    [[nodiscard]] const JsonValue& operator[](const std::string& name) const {
        static const JsonValue none;
        const auto found = members.find(name);
        return found == members.end() ? none : found->second;
    }
};

class JsonReader {
public:
    // Reads `text` whole into `value`; false, with where in `why`, if it is not JSON.
    static bool Read(std::string_view text, JsonValue& value, std::string& why) {
        JsonReader reader(text);
        if (!reader.Value(value, 0) || (reader.Space(), reader.at_ != text.size())) {
            why = "not JSON at byte " + std::to_string(reader.at_);
            return false;
        }
        return true;
    }

private:
    explicit JsonReader(std::string_view text) : text_(text) {}

    void Space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                      text_[at_] == '\r')) {
            ++at_;
        }
    }
    bool Take(char c) {
        Space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool Word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }
    [[nodiscard]] bool Digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }

    bool Number(JsonValue& value) {
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') {
            ++at_;
        }
        if (!Digit()) {
            return false;
        }
        if (text_[at_] == '0') {
            ++at_;
        } else {
            while (Digit()) {
                ++at_;
            }
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!Digit()) {
                return false;
            }
            while (Digit()) {
                ++at_;
            }
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
                ++at_;
            }
            if (!Digit()) {
                return false;
            }
            while (Digit()) {
                ++at_;
            }
        }
        value.kind = JsonValue::Kind::Number;
        value.text = std::string(text_.substr(start, at_ - start));
        return true;
    }

    bool String(std::string& out) {
        if (at_ >= text_.size() || text_[at_] != '"') {
            return false;
        }
        ++at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            const char escape = text_[at_++];
            const std::string_view simple = "\"\\/bfnrt";
            const std::string_view meant = "\"\\/\b\f\n\r\t";
            if (const std::size_t which = simple.find(escape); which != std::string_view::npos) {
                out += meant[which];
                continue;
            }
            if (escape != 'u' || at_ + 4 > text_.size()) {
                return false;
            }
            std::uint32_t point = 0;
            for (int i = 0; i < 4; ++i) {
                const char h = text_[at_++];
                const int digit = h >= '0' && h <= '9'   ? h - '0'
                                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                         : -1;
                if (digit < 0) {
                    return false;
                }
                point = point * 16 + static_cast<std::uint32_t>(digit);
            }
            out += point <= 255 ? static_cast<char>(point) : '?';
        }
        return false;
    }

    bool Value(JsonValue& value, int depth) {
        Space();
        if (depth > 64 || at_ >= text_.size()) {
            return false;
        }
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            value.kind = JsonValue::Kind::Object;
            if (Take('}')) {
                return true;
            }
            do {
                Space();
                std::string name;
                JsonValue member;
                if (!String(name) || !Take(':') || !Value(member, depth + 1) || value.members.contains(name)) {
                    return false;
                }
                value.members.emplace(std::move(name), std::move(member));
            } while (Take(','));
            return Take('}');
        }
        if (c == '[') {
            ++at_;
            value.kind = JsonValue::Kind::Array;
            if (Take(']')) {
                return true;
            }
            do {
                JsonValue item;
                if (!Value(item, depth + 1)) {
                    return false;
                }
                value.items.push_back(std::move(item));
            } while (Take(','));
            return Take(']');
        }
        if (c == '"') {
            value.kind = JsonValue::Kind::String;
            return String(value.text);
        }
        if (Word("true") || Word("false")) {
            value.kind = JsonValue::Kind::Boolean;
            value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
            return true;
        }
        if (Word("null")) {
            return true;
        }
        return Number(value);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace tolvane::e2e
