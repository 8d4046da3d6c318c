#include "net/allow_list.h"

#include <bit>
#include <cstring>

namespace tolvane {

AllowList ServerAllowList;

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// The mask of a prefix length, in network byte order.
Ipv4Address MaskOf(int prefix) {
    const std::uint32_t host = prefix == 0 ? 0U : ~std::uint32_t{0} << (32 - prefix);
    const std::array<unsigned char, 4> bytes = {
        static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
        static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    return std::bit_cast<Ipv4Address>(bytes);
}

// One word as a network; 0, or -1 with `why` set.
int ReadNetwork(std::string_view word, AllowNetwork& out, std::string_view& why) {
    const std::size_t slash = word.find('/');
    const std::string_view address = word.substr(0, slash);
    int prefix = 32;
    if (slash != std::string_view::npos) {
        const std::string_view digits = word.substr(slash + 1);
        // One or two digits, no leading zero but 0 itself, at most 32.
        bool digitsOnly = !digits.empty() && digits.size() <= 2;
        for (const char c : digits) {
            digitsOnly = digitsOnly && c >= '0' && c <= '9';
        }
        if (!digitsOnly || (digits.size() == 2 && digits[0] == '0')) {
            why = "has no prefix length from 0 to 32 after its slash";
            return -1;
        }
        prefix = digits[0] - '0';
        if (digits.size() == 2) {
            prefix = prefix * 10 + (digits[1] - '0');
        }
        if (prefix > 32) {
            why = "has no prefix length from 0 to 32 after its slash";
            return -1;
        }
    }
    Ipv4Address network = 0;
    if (ReadDottedAddress(address, network) != 0) {
        why = "is not an IPv4 network (ADDRESS/PREFIX, dotted decimal without leading zeros)";
        return -1;
    }
    const Ipv4Address mask = MaskOf(prefix);
    if ((network & ~mask) != 0) {
        why = "has bits set in its host part (below the prefix length)";
        return -1;
    }
    out.network = network;
    out.mask = mask;
    out.prefix = prefix;
    return 0;
}

}  // namespace

int ReadAllowList(std::string_view text, AllowList& out, AllowProblem& problem) {
    AllowList list;
    list.everyone = false;
    std::size_t at = 0;
    while (at < text.size()) {
        if (IsSeparator(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !IsSeparator(text[end])) {
            ++end;
        }
        const std::string_view word = text.substr(at, end - at);
        at = end;
        if (list.count == kMaxAllowNetworks) {
            problem = {word, "is one network too many: a list holds at most 64"};
            return -1;
        }
        std::string_view why;
        if (ReadNetwork(word, list.networks[list.count], why) != 0) {
            problem = {word, why};
            return -1;
        }
        ++list.count;
    }
    if (list.count == 0) {
        problem = {{}, "names no network"};
        return -1;
    }
    out = list;
    return 0;
}

std::size_t FormatAllowList(const AllowList& list, char* buffer) {
    if (list.everyone) {
        constexpr std::string_view kEveryone = "everyone";
        return kEveryone.copy(buffer, kEveryone.size());
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < list.count; ++i) {
        if (i != 0) {
            buffer[length++] = ' ';
        }
        const AddressText address = FormatAddress(list.networks[i].network);
        std::memcpy(buffer + length, address.bytes.data(), address.length);
        length += address.length;
        buffer[length++] = '/';
        const int prefix = list.networks[i].prefix;
        if (prefix >= 10) {
            buffer[length++] = static_cast<char>('0' + prefix / 10);
        }
        buffer[length++] = static_cast<char>('0' + prefix % 10);
    }
    return length;
}

}  // namespace tolvane
