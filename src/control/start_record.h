// What this run of the server began with: the moment it started, and what
// it took over from the previous run under the service manager. Noted once
// at start-up by the service; read by status and by the log's start line.
#pragma once

#include <array>
#include <cstdint>

namespace tolvane {

enum class StartKind : std::uint8_t {
    ByHand,    // no service manager: nothing is ever kept
    Fresh,     // under the manager, with no kept state (first start, after a stop)
    Restored,  // the kept table and Packet-Id were taken over
    Refused,   // a kept table was there but not taken; `why` says why
};

struct StartRecord {
    std::int64_t startedAt = 0;  // seconds since 1970
    StartKind kind = StartKind::ByHand;
    int members = 0;             // restored members
    std::uint16_t packetId = 0;  // the Packet-Id taken over
    std::array<char, 160> why{};  // NUL-terminated; empty unless refused
};

// The record of this run; its fields are set by the service at start-up.
StartRecord& ThisStart();

}  // namespace tolvane
