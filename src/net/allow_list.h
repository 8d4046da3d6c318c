// Who may send to the server: a list of IPv4 networks (TOLVANE_ALLOW), read
// into a fixed table once and looked up for every datagram received. Reading
// it uses no platform: the service's settings on every system read the same
// text the same way.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "net/ipv4_address.h"

namespace tolvane {

// The most networks a list may name.
inline constexpr std::size_t kMaxAllowNetworks = 64;
// The longest text such a list takes, one space between networks.
inline constexpr std::size_t kMaxAllowText = kMaxAllowNetworks * (kMaxAddressText + 4);

struct AllowNetwork {
    Ipv4Address network = 0;  // network byte order, host part zero
    Ipv4Address mask = 0;     // network byte order
    int prefix = 0;
};

struct AllowList {
    // Everyone may send: the list was not given. The networks are then unused.
    bool everyone = true;
    std::size_t count = 0;
    std::array<AllowNetwork, kMaxAllowNetworks> networks{};
};

// Why a list was refused: the word at fault (empty when the list as a whole
// is) and the rule it breaks, both texts of this program's own but the word,
// which is the user's and must be shown byte-safe.
struct AllowProblem {
    std::string_view word;
    std::string_view why;
};

// Reads `text`: networks written as ADDRESS/PREFIX (the address in strict
// dotted decimal, the prefix 0 to 32 without a leading zero) or a bare
// ADDRESS for one host, separated by spaces or tabs. Refused: an empty list,
// a word that is no network, a network with bits set in its host part, and
// more than kMaxAllowNetworks. Returns 0 with `out` filled, or -1 with
// `problem` set and `out` untouched.
int ReadAllowList(std::string_view text, AllowList& out, AllowProblem& problem);

// Whether `address` is in one of the list's networks (always, for everyone).
inline bool AllowListAdmits(const AllowList& list, Ipv4Address address) {
    if (list.everyone) {
        return true;
    }
    for (std::size_t i = 0; i < list.count; ++i) {
        if ((address & list.networks[i].mask) == list.networks[i].network) {
            return true;
        }
    }
    return false;
}

// Writes the list back in its own form ("198.18.0.0/15 10.1.2.0/24"), or
// "everyone", into `buffer` of kMaxAllowText bytes at least; returns the length.
std::size_t FormatAllowList(const AllowList& list, char* buffer);

// The list the server applies to every datagram it receives: everyone until
// it is set.
extern AllowList ServerAllowList;

}  // namespace tolvane
