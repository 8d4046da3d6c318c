// The kernel's neighbour table, read over rtnetlink (Linux); elsewhere there
// is none to read.
#include "net/platform_socket.h"

#ifdef __linux__

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tolvane {
namespace {

// An address whose resolution has gone this long unanswered is taken as
// gone: a host on the link answers within milliseconds, and the kernel's
// first probe is not sent again before a second has passed.
constexpr long kUnansweredMilliseconds = 500;

int routeSocket = -1;
std::uint32_t sequence = 0;
alignas(nlmsghdr) std::array<char, 32768> answer;

int OpenRouteSocket() {
    if (routeSocket >= 0) {
        return 0;
    }
    routeSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    return routeSocket >= 0 ? 0 : -1;
}

NeighbourKind KindOf(std::uint16_t state, long updatedAgo) {
    if ((state & NUD_FAILED) != 0) {
        return NeighbourKind::Failed;
    }
    if ((state & NUD_INCOMPLETE) != 0) {
        return updatedAgo >= kUnansweredMilliseconds ? NeighbourKind::Failed : NeighbourKind::Resolving;
    }
    if ((state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP)) != 0) {
        return NeighbourKind::Resolved;
    }
    return NeighbourKind::Unknown;
}

// One RTM_NEWNEIGH message into `entry`; false when it names no IPv4 address.
// `bytes` holds the whole message, its header's length checked.
bool ReadEntry(const unsigned char* bytes, const nlmsghdr& header, long tick, NeighbourEntry& entry) {
    if (header.nlmsg_type != RTM_NEWNEIGH || header.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) {
        return false;
    }
    ndmsg neighbour{};
    std::memcpy(&neighbour, bytes + NLMSG_LENGTH(0), sizeof neighbour);
    if (neighbour.ndm_family != AF_INET) {
        return false;
    }
    bool hasAddress = false;
    long updatedAgo = 0;
    // The attributes follow the ndmsg, each aligned to 4 bytes, as the
    // kernel lays them out; walked by hand, since the header's macros cast
    // away what the compiler checks.
    std::size_t at = NLMSG_LENGTH(sizeof(ndmsg));
    const std::size_t end = header.nlmsg_len;
    while (at + sizeof(rtattr) <= end) {
        rtattr attribute{};
        std::memcpy(&attribute, bytes + at, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > end) {
            break;
        }
        const unsigned char* payload = bytes + at + RTA_LENGTH(0);
        const std::size_t payloadSize = attribute.rta_len - RTA_LENGTH(0);
        if (attribute.rta_type == NDA_DST && payloadSize == sizeof entry.address) {
            std::memcpy(&entry.address, payload, sizeof entry.address);
            hasAddress = true;
        } else if (attribute.rta_type == NDA_CACHEINFO && payloadSize >= sizeof(nda_cacheinfo)) {
            nda_cacheinfo times{};
            std::memcpy(&times, payload, sizeof times);
            // In clock ticks; a figure past a day is as good as a day.
            const long ticks = times.ndm_updated < 8640000U ? static_cast<long>(times.ndm_updated) : 8640000L;
            updatedAgo = ticks * 1000 / tick;
        }
        at += RTA_ALIGN(attribute.rta_len);
    }
    entry.kind = KindOf(neighbour.ndm_state, updatedAgo);
    return hasAddress;
}

}  // namespace

int PlatformReadNeighbours(NeighbourEntry* list, int capacity) {
    if (OpenRouteSocket() != 0) {
        return -1;
    }
    const long tick = sysconf(_SC_CLK_TCK);
    if (tick <= 0) {
        return -1;
    }
    struct {
        nlmsghdr header;
        ndmsg neighbour;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence;
    request.neighbour.ndm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(routeSocket, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return -1;
    }
    int count = 0;
    for (;;) {
        const ssize_t received = recv(routeSocket, answer.data(), answer.size(), 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return -1;
        }
        const auto length = static_cast<std::size_t>(received);
        const auto* bytes = reinterpret_cast<const unsigned char*>(answer.data());
        std::size_t at = 0;
        while (at + sizeof(nlmsghdr) <= length) {
            nlmsghdr header{};
            std::memcpy(&header, bytes + at, sizeof header);
            if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > length) {
                break;
            }
            if (header.nlmsg_seq == sequence) {
                if (header.nlmsg_type == NLMSG_DONE) {
                    return count;
                }
                if (header.nlmsg_type == NLMSG_ERROR) {
                    return -1;
                }
                NeighbourEntry entry{};
                if (count < capacity && ReadEntry(bytes + at, header, tick, entry)) {
                    list[count] = entry;
                    ++count;
                }
            }
            at += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

}  // namespace tolvane

#else

namespace tolvane {

int PlatformReadNeighbours(NeighbourEntry* /*list*/, int /*capacity*/) { return -1; }

}  // namespace tolvane

#endif
