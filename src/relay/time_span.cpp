#include "relay/time_span.h"

#include <array>

namespace tolvane {
namespace {

struct Unit {
    std::string_view name;
    std::int64_t milliseconds;
};

// systemd's names, its month and year (30.44 and 365.25 days) included.
constexpr std::array<Unit, 27> kUnits = {{
    {"ms", 1},           {"msec", 1},           {"s", 1000},          {"sec", 1000},
    {"second", 1000},    {"seconds", 1000},     {"m", 60000},         {"min", 60000},
    {"minute", 60000},   {"minutes", 60000},    {"h", 3600000},       {"hr", 3600000},
    {"hour", 3600000},   {"hours", 3600000},    {"d", 86400000},      {"day", 86400000},
    {"days", 86400000},  {"w", 604800000},      {"week", 604800000},  {"weeks", 604800000},
    {"M", 2629800000},   {"month", 2629800000}, {"months", 2629800000}, {"y", 31557600000},
    {"year", 31557600000}, {"years", 31557600000}, {"", 1000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Past any span a setting takes (a century), and far inside int64.
constexpr std::int64_t kCeiling = std::int64_t{100} * 31557600000;

}  // namespace

int ReadTimeSpan(std::string_view text, std::int64_t& milliseconds, const char*& why) {
    why = "a time span: numbers with units, such as 20s, 10min, 1h 30min or 7d";
    std::int64_t total = 0;
    std::size_t at = 0;
    bool any = false;
    while (at < text.size() && IsSpace(text[at])) {
        ++at;
    }
    while (at < text.size()) {
        if (!IsDigit(text[at])) {
            return -1;
        }
        std::int64_t number = 0;
        while (at < text.size() && IsDigit(text[at])) {
            number = number * 10 + (text[at] - '0');
            if (number > kCeiling) {
                why = "a time span of a century at the most";
                return -1;
            }
            ++at;
        }
        while (at < text.size() && IsSpace(text[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < text.size() && IsLetter(text[at])) {
            ++at;
        }
        const std::string_view name = text.substr(start, at - start);
        const Unit* unit = nullptr;
        for (const Unit& u : kUnits) {
            if (u.name == name) {
                unit = &u;
                break;
            }
        }
        if (unit == nullptr) {
            return -1;
        }
        // Both sides at most the ceiling, far below half of int64's range.
        if (number > (kCeiling - total) / unit->milliseconds) {
            why = "a time span of a century at the most";
            return -1;
        }
        total += number * unit->milliseconds;
        if (total > kCeiling) {
            why = "a time span of a century at the most";
            return -1;
        }
        any = true;
        while (at < text.size() && IsSpace(text[at])) {
            ++at;
        }
    }
    if (!any) {
        return -1;
    }
    milliseconds = total;
    return 0;
}

}  // namespace tolvane
