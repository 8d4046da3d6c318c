// Who was on when, read from the log as the server's table changed: each
// member's join, then the end of that session: its leave, a forget (the
// server sent a leave with no leave received), a start with an empty table,
// or none yet. A start that kept the table (the service's start line says
// so) carries every session on. A member whose join is older than the log
// shows by the notices the server sends it or about it, from an unknown
// moment. At most one session per table slot is open.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "log_tool/block_meaning.h"
#include "log_tool/block_reader.h"
#include "log_tool/welcome_blocks.h"
#include "protocol/notice_headers.h"
#include "relay/client_table.h"

namespace tolvane {

enum class SessionEnd : std::uint8_t {
    StillOn,
    Left,       // its own leave
    Forgotten,  // a leave the server sent with none received: tolvane-control forget
    Down,       // the server started again without its table
    ForgottenUnreachable,  // forgotten by the settings, its notices bouncing
    ForgottenSilent,       // forgotten by the settings, silent
};

struct Session {
    Ipv4Address address = 0;
    std::array<char, kMaxValueLength + 1> name{};  // the name the table keeps: the first join's
    std::size_t nameLength = 0;
    bool fromKnown = false;  // its join is in the log, with a stamp
    bool toKnown = false;    // its end is, with a stamp
    std::int64_t from = 0, to = 0;
    SessionEnd end = SessionEnd::StillOn;

    [[nodiscard]] std::string_view Name() const { return {name.data(), nameLength}; }
};

using SessionSink = void (*)(const Session& session, void* context);

inline constexpr std::size_t kTableSize = kClientSlots;

struct SessionTracker {
    SessionSink sink = nullptr;
    void* context = nullptr;
    std::array<Session, kTableSize> open{};
    std::size_t openCount = 0;
    bool lastWasJoin = false;  // the block before was a join, which a capacity error takes back
    bool leaveReceived = false;  // the last received block was a leave from `leaveFrom`
    Ipv4Address leaveFrom = 0;
    bool closedThisPass = false;  // the relay of this pass is about `closed`, ended already
    Ipv4Address closed = 0;
    bool afterBanner = false;  // a banner, and no start line after it yet
    std::int64_t bannerAt = 0;
    bool bannerTimed = false;
    std::int64_t lastAt = 0;  // the newest moment seen
    // A forget line whose member had no session open: the leave it relays
    // next names it.
    SessionEnd pendingForget = SessionEnd::StillOn;
    Ipv4Address pendingForgetAddress = 0;
    WelcomeBlocks welcome;    // a welcome names each member by the name the table keeps
};

void SeeBlock(SessionTracker& tracker, const LogBlock& block);

// The end of the log: what is still open is handed on as still on.
void FinishSessions(SessionTracker& tracker);

}  // namespace tolvane
