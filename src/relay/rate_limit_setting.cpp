#include "relay/rate_limit_setting.h"

#include <algorithm>

namespace tolvane {
namespace {

// Decimal digits alone, from 1 to `max`; leading zeros are passed over
// before the length is checked, so that no arithmetic can overflow.
int ReadCount(std::string_view digits, std::uint32_t max, std::uint32_t& value) {
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    while (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    if (digits.size() > 6) {
        return -1;
    }
    std::uint32_t number = 0;
    for (const char c : digits) {
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number < 1 || number > max) {
        return -1;
    }
    value = number;
    return 0;
}

}  // namespace

int ReadRateLimit(std::string_view text, RateLimit& limit) {
    if (text == "off") {
        limit = RateLimit{};
        return 0;
    }
    if (text == "on") {
        limit = kDefaultRateLimit;
        return 0;
    }
    const std::size_t slash = text.find("/s");
    if (slash == std::string_view::npos) {
        return -1;
    }
    RateLimit read{true, 0, 0};
    if (ReadCount(text.substr(0, slash), kMaxRatePerSecond, read.perSecond) != 0) {
        return -1;
    }
    const std::string_view rest = text.substr(slash + 2);
    if (rest.empty()) {
        read.burst = std::max(read.perSecond, kDefaultRateLimit.burst);
    } else if (rest.front() != ',' || ReadCount(rest.substr(1), kMaxRateBurst, read.burst) != 0) {
        return -1;
    }
    limit = read;
    return 0;
}

void AppendRateLimit(TextWriter& out, const RateLimit& limit) {
    if (!limit.on) {
        out.Append("off");
        return;
    }
    out.AppendDecimal(limit.perSecond);
    out.Append("/s,");
    out.AppendDecimal(limit.burst);
}

}  // namespace tolvane
