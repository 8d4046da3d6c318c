#include "log_tool/time_spec.h"

#include <array>
#include <ctime>

namespace tolvane {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kDay = 86400 * kSecond;
// Far beyond any log's span, and far from overflowing 64-bit nanoseconds.
constexpr std::int64_t kMaxSpan = std::int64_t{100} * 366 * kDay;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// Exactly `count` digits at `at`, moved past them.
bool Digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    if (text.size() - at < count) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!IsDigit(text[at + i])) {
            return false;
        }
        value = value * 10 + (text[at + i] - '0');
    }
    at += count;
    return true;
}

struct UnitName {
    std::string_view name;
    std::int64_t nanoseconds;
};
constexpr std::int64_t kMonth = 2'629'800 * kSecond;  // 30.44 days, as systemd counts a month
constexpr std::array<UnitName, 27> kUnits = {{
    {"us", 1000},          {"usec", 1000},          {"ms", 1'000'000},      {"msec", 1'000'000},
    {"s", kSecond},        {"sec", kSecond},        {"second", kSecond},    {"seconds", kSecond},
    {"m", 60 * kSecond},   {"min", 60 * kSecond},   {"minute", 60 * kSecond}, {"minutes", 60 * kSecond},
    {"h", 3600 * kSecond}, {"hr", 3600 * kSecond},  {"hour", 3600 * kSecond}, {"hours", 3600 * kSecond},
    {"d", kDay},           {"day", kDay},           {"days", kDay},         {"w", 7 * kDay},
    {"week", 7 * kDay},    {"weeks", 7 * kDay},     {"M", kMonth},          {"month", kMonth},
    {"months", kMonth},    {"y", 31'557'600 * kSecond}, {"years", 31'557'600 * kSecond},
}};

// "1h 30min", "90s", "2 days": a span of time, at most kMaxSpan.
bool ReadSpan(std::string_view text, std::int64_t& span) {
    span = 0;
    std::size_t at = 0;
    bool any = false;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') {
            ++at;
        }
        if (at == text.size()) {
            break;
        }
        std::int64_t number = 0;
        std::size_t digits = 0;
        while (at < text.size() && IsDigit(text[at])) {
            if (++digits > 9) {
                return false;
            }
            number = number * 10 + (text[at] - '0');
            ++at;
        }
        if (digits == 0) {
            return false;
        }
        while (at < text.size() && text[at] == ' ') {
            ++at;
        }
        const std::size_t unitStart = at;
        while (at < text.size() && text[at] != ' ' && !IsDigit(text[at])) {
            ++at;
        }
        const std::string_view unit = text.substr(unitStart, at - unitStart);
        std::int64_t size = kSecond;  // a bare number is seconds
        if (!unit.empty()) {
            bool known = false;
            for (const UnitName& u : kUnits) {
                if (u.name == unit || (unit == "year" && u.name == "years")) {
                    size = u.nanoseconds;
                    known = true;
                    break;
                }
            }
            if (!known) {
                return false;
            }
        }
        if (number > kMaxSpan / size || span > kMaxSpan - number * size) {
            return false;
        }
        span += number * size;
        any = true;
    }
    return any;
}

// Local (or UTC) calendar time to nanoseconds; false when it names no moment.
bool FromCalendar(std::tm& tm, bool utc, std::int64_t fraction, std::int64_t& out) {
    tm.tm_isdst = -1;
    const std::time_t seconds = utc ? timegm(&tm) : std::mktime(&tm);
    if (seconds == static_cast<std::time_t>(-1) || seconds < 0 || seconds > 9'000'000'000) {
        return false;
    }
    out = static_cast<std::int64_t>(seconds) * kSecond + fraction;
    return true;
}

// "HH:MM" or "HH:MM:SS[.fraction]" from `at` to the end.
bool ReadClock(std::string_view text, std::size_t at, std::tm& tm, std::int64_t& fraction) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    fraction = 0;
    if (!Digits(text, at, 2, hour) || at >= text.size() || text[at++] != ':' || !Digits(text, at, 2, minute)) {
        return false;
    }
    if (at < text.size()) {
        if (text[at++] != ':' || !Digits(text, at, 2, second)) {
            return false;
        }
        if (at < text.size()) {
            if (text[at++] != '.' || at == text.size()) {
                return false;
            }
            std::int64_t scale = kSecond;
            for (; at < text.size(); ++at) {
                if (!IsDigit(text[at]) || scale == 1) {
                    return false;
                }
                scale /= 10;
                fraction += (text[at] - '0') * scale;
            }
        }
    }
    if (hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return true;
}

}  // namespace

int ReadTimeSpec(std::string_view text, std::int64_t now, std::int64_t& out, const char*& why) {
    why = "not a time: try \"2026-12-24 22:00\", \"22:00\", \"yesterday\", \"-1h\" or \"2 hours ago\"";
    text = Trim(text);
    bool utc = false;
    if (text.size() > 4 && text.substr(text.size() - 4) == " UTC") {
        utc = true;
        text = Trim(text.substr(0, text.size() - 4));
    }
    if (text.empty()) {
        why = "an empty time";
        return -1;
    }
    std::int64_t span = 0;
    if (text == "now") {
        out = now;
        return 0;
    }
    if (text[0] == '-' || text[0] == '+') {
        if (!ReadSpan(text.substr(1), span)) {
            why = "not a span of time: try -1h, -30min, +2d or -1d 12h";
            return -1;
        }
        out = text[0] == '-' ? now - span : now + span;
        return 0;
    }
    if (text.size() > 4 && text.substr(text.size() - 4) == " ago") {
        if (!ReadSpan(text.substr(0, text.size() - 4), span)) {
            why = "not a span of time before \"ago\": try \"2 hours ago\"";
            return -1;
        }
        out = now - span;
        return 0;
    }
    if (text[0] == '@') {
        std::int64_t seconds = 0;
        std::size_t digits = 0;
        for (const char c : text.substr(1)) {
            if (!IsDigit(c) || ++digits > 10) {
                why = "not a number of seconds since 1970 after @";
                return -1;
            }
            seconds = seconds * 10 + (c - '0');
        }
        if (digits == 0 || seconds > 9'000'000'000) {
            why = "not a number of seconds since 1970 after @";
            return -1;
        }
        out = seconds * kSecond;
        return 0;
    }

    // The calendar day of `now`, in local time (or UTC), at midnight.
    const auto nowSeconds = static_cast<std::time_t>(now / kSecond);
    std::tm tm{};
    if ((utc ? gmtime_r(&nowSeconds, &tm) : localtime_r(&nowSeconds, &tm)) == nullptr) {
        return -1;
    }
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    std::int64_t fraction = 0;
    if (text == "today" || text == "yesterday" || text == "tomorrow") {
        tm.tm_mday += text == "yesterday" ? -1 : text == "tomorrow" ? 1 : 0;
    } else if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
        std::size_t at = 0;
        int year = 0;
        int month = 0;
        int day = 0;
        if (!Digits(text, at, 4, year) || text[at++] != '-' || !Digits(text, at, 2, month) || text[at++] != '-' ||
            !Digits(text, at, 2, day) || month < 1 || month > 12 || day < 1 || day > 31 || year < 1970) {
            why = "not a date: write it as YYYY-MM-DD";
            return -1;
        }
        tm = std::tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        if (at < text.size()) {
            if ((text[at] != ' ' && text[at] != 'T') || !ReadClock(text, at + 1, tm, fraction)) {
                why = "not a time of day after the date: write it as HH:MM or HH:MM:SS";
                return -1;
            }
        }
        // A day past the month's end would roll over into the next.
        std::tm check = tm;
        check.tm_isdst = -1;
        if (utc ? timegm(&check) == -1 : std::mktime(&check) == -1) {
            return -1;
        }
        if (check.tm_mday != day) {
            why = "no such day";
            return -1;
        }
    } else if (!ReadClock(text, 0, tm, fraction)) {
        return -1;
    }
    if (!FromCalendar(tm, utc, fraction, out)) {
        why = "a time outside the years 1970 to 2255";
        return -1;
    }
    return 0;
}

}  // namespace tolvane
