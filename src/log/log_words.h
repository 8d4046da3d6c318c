// The words of the server's log, spelled once: the server writes them, and
// tolvane-log reads them back. A block is a heading line with the peer's
// address and then the datagram's text; the other lines stand alone, each
// followed by a line feed.
#pragma once

#include <string_view>

namespace tolvane {

// A block's headings, each followed by the peer's address.
inline constexpr std::string_view kReceivedHeading = "<< received from ";
inline constexpr std::string_view kSentHeading = ">> send to ";
// The first datagram of a run over a source's rate limit, logged whole; the
// rest of the run is counted in a line a second that begins with the second.
inline constexpr std::string_view kLimitedHeading = "<< limited from ";
inline constexpr std::string_view kLimitedCountPrefix = "** limited from ";

// The line for a datagram from outside the allow-list begins so.
inline constexpr std::string_view kNotAllowedLinePrefix = "** not allowed: ";

// The line for a member forgotten by the forget settings, before the leave
// it relays: "** forgotten: ADDRESS (unreachable)" or "(silent)".
inline constexpr std::string_view kForgottenLinePrefix = "** forgotten: ";
inline constexpr std::string_view kForgottenUnreachable = " (unreachable)";
inline constexpr std::string_view kForgottenSilent = " (silent)";

// The banner's start; the version and the copyright follow.
inline constexpr std::string_view kBannerPrefix = "Tolvane Server ";

// The error lines.
inline constexpr std::string_view kInvalidHeaderLine = "invalid packet header.";
inline constexpr std::string_view kCapacityOverLine = "** error: capacity over.";
inline constexpr std::string_view kBindErrorLine = "bind error";
inline constexpr std::string_view kSetsockoptErrorLine = "setsockopt error";

// The service's line right after the banner (the restored one goes on with
// ", N members, Packet-Id P").
inline constexpr std::string_view kStartLinePrefix = "** service start: ";
inline constexpr std::string_view kStartLineKept = "** service start: table kept";
inline constexpr std::string_view kStartLineEmpty = "** service start: empty table";

}  // namespace tolvane
