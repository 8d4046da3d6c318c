// What the server has done since this run started, for operators: counters
// that only go up. The endpoint counts datagrams and sends, the relay what
// each datagram was, the service what its control socket could not answer.
#pragma once

#include <cstdint>

namespace tolvane {

struct ServerCounters {
    std::uint64_t datagramsReceived = 0;
    std::uint64_t invalidDatagrams = 0;  // not begun with the protocol's tag
    // Announcements carried out.
    std::uint64_t joins = 0;
    std::uint64_t leaves = 0;
    std::uint64_t absences = 0;
    // Announcements refused, by why.
    std::uint64_t rejectedCapacity = 0;
    std::uint64_t rejectedNotMember = 0;
    std::uint64_t rejectedServerNotice = 0;
    std::uint64_t rejectedNoCommand = 0;
    std::uint64_t noticesSent = 0;
    std::uint64_t sendErrors = 0;
    // Datagrams that came back undelivered (an ICMP "destination
    // unreachable"), sends tried again since a bounce failed them, and
    // notices passed over since their member's address did not resolve.
    std::uint64_t bounces = 0;
    std::uint64_t sendsRetried = 0;
    std::uint64_t noticesPassedOver = 0;
    // Members forgotten by the settings, by why.
    std::uint64_t forgottenUnreachable = 0;
    std::uint64_t forgottenSilent = 0;
    // The kernel's count of datagrams dropped for a full receive queue, since
    // the socket was made (which may be before this run, for a kept one).
    std::uint64_t receiveDrops = 0;
    std::uint64_t controlRepliesDropped = 0;
    // Datagrams over their source's rate limit: neither carried out nor relayed.
    std::uint64_t announcementsLimited = 0;
    // Datagrams from a source outside the allow-list: neither handled nor
    // logged as received, nor counted in datagramsReceived.
    std::uint64_t datagramsNotAllowed = 0;
};

extern ServerCounters Counters;

}  // namespace tolvane
