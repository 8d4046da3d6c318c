#include "log_tool/sessions.h"

#include <algorithm>
#include <cstring>

#include "log/log_words.h"
#include "log_tool/block_filter.h"
#include "service/start_line.h"

namespace tolvane {
namespace {

void SetName(Session& session, std::string_view name) {
    session.nameLength = std::min(name.size(), session.name.size());
    if (session.nameLength != 0) {
        std::memcpy(session.name.data(), name.data(), session.nameLength);
    }
}

int FindOpen(const SessionTracker& tracker, Ipv4Address address) {
    for (std::size_t i = 0; i < tracker.openCount; ++i) {
        if (tracker.open[i].address == address) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A new open session, or null when as many are open as the table holds.
Session* Open(SessionTracker& tracker, Ipv4Address address, std::string_view name, bool fromKnown,
              std::int64_t at) {
    if (tracker.openCount == tracker.open.size()) {
        return nullptr;
    }
    Session& session = tracker.open[tracker.openCount++];
    session = Session{};
    session.address = address;
    SetName(session, name);
    session.fromKnown = fromKnown;
    session.from = at;
    return &session;
}

void Hand(SessionTracker& tracker, Session& session, SessionEnd end, bool timed, std::int64_t at) {
    session.end = end;
    session.toKnown = timed;
    session.to = at;
    tracker.sink(session, tracker.context);
}

void Close(SessionTracker& tracker, std::size_t index, SessionEnd end, bool timed, std::int64_t at) {
    Hand(tracker, tracker.open[index], end, timed, at);
    // Sessions keep the order they began in.
    std::copy(tracker.open.begin() + static_cast<std::ptrdiff_t>(index) + 1,
              tracker.open.begin() + static_cast<std::ptrdiff_t>(tracker.openCount),
              tracker.open.begin() + static_cast<std::ptrdiff_t>(index));
    --tracker.openCount;
}

void CloseAll(SessionTracker& tracker, SessionEnd end, bool timed, std::int64_t at) {
    while (tracker.openCount != 0) {
        Close(tracker, 0, end, timed, at);
    }
}

void SeeReceived(SessionTracker& tracker, const LogBlock& block, const BlockMeaning& meaning, bool timed,
                 std::int64_t at) {
    tracker.closedThisPass = false;
    tracker.leaveReceived = false;
    const int index = FindOpen(tracker, block.address);
    if (meaning.says == Says::Join && index < 0) {
        tracker.lastWasJoin = Open(tracker, block.address, meaning.name, timed, at) != nullptr;
    } else if (meaning.says == Says::Leave && index >= 0) {
        Close(tracker, static_cast<std::size_t>(index), SessionEnd::Left, timed, at);
        tracker.closedThisPass = true;
        tracker.closed = block.address;
    } else if (meaning.says == Says::Leave) {
        // Perhaps a member whose join the log no longer holds: its relay tells.
        tracker.leaveReceived = true;
        tracker.leaveFrom = block.address;
    }
}

void SeeSent(SessionTracker& tracker, const LogBlock& block, const BlockMeaning& meaning, bool timed,
             std::int64_t at) {
    Ipv4Address subject = 0;
    const bool known = meaning.says == Says::Join || meaning.says == Says::Leave || meaning.says == Says::Absence;
    if (!known || ReadDottedAddress(meaning.fromAddress, subject) != 0) {
        return;
    }
    const bool passDone = tracker.closedThisPass && tracker.closed == subject;
    if (meaning.says == Says::Leave && !passDone) {
        const int index = FindOpen(tracker, subject);
        // A leave relayed for a member that sent none: it was forgotten.
        SessionEnd end =
            tracker.leaveReceived && tracker.leaveFrom == subject ? SessionEnd::Left : SessionEnd::Forgotten;
        if (end == SessionEnd::Forgotten && tracker.pendingForget != SessionEnd::StillOn &&
            tracker.pendingForgetAddress == subject) {
            end = tracker.pendingForget;
        }
        tracker.pendingForget = SessionEnd::StillOn;
        if (index >= 0) {
            Session& session = tracker.open[static_cast<std::size_t>(index)];
            if (session.nameLength == 0) {
                // Known so far only as a recipient: the leave names it.
                SetName(session, meaning.name);
            }
            Close(tracker, static_cast<std::size_t>(index), end, timed, at);
        } else {
            Session session;
            session.address = subject;
            SetName(session, meaning.name);
            Hand(tracker, session, end, timed, at);
        }
        tracker.closedThisPass = true;
        tracker.closed = subject;
    } else if (meaning.says != Says::Leave) {
        // The subject of a join or a change is on; a new name is a re-join's,
        // which the table does not keep. A welcome's is the one it keeps.
        if (const int index = FindOpen(tracker, subject); index < 0) {
            (void)Open(tracker, subject, meaning.name, false, 0);
        } else if (Session& session = tracker.open[static_cast<std::size_t>(index)];
                   session.nameLength == 0 && IsWelcome(tracker.welcome, block, meaning)) {
            SetName(session, meaning.name);
        }
    }
    // Whoever a notice goes to is on, whatever the notice says.
    if (block.address != subject || meaning.says != Says::Leave) {
        if (FindOpen(tracker, block.address) < 0 && !(tracker.closedThisPass && tracker.closed == block.address)) {
            (void)Open(tracker, block.address, {}, false, 0);
        }
    }
}

// The settings forgot a member: its session ends here, and the leave
// relayed next ends nothing more.
void SeeForget(SessionTracker& tracker, const LogBlock& block, bool timed, std::int64_t at) {
    Ipv4Address address = 0;
    const ForgetWhy why = ReadForgetLine(block.Text(), address);
    const SessionEnd end = why == ForgetWhy::Silent ? SessionEnd::ForgottenSilent : SessionEnd::ForgottenUnreachable;
    tracker.leaveReceived = false;
    if (const int index = FindOpen(tracker, address); index >= 0) {
        Close(tracker, static_cast<std::size_t>(index), end, timed, at);
        tracker.closedThisPass = true;
        tracker.closed = address;
        return;
    }
    tracker.closedThisPass = false;
    tracker.pendingForget = end;
    tracker.pendingForgetAddress = address;
}

}  // namespace

void SeeBlock(SessionTracker& tracker, const LogBlock& block) {
    std::int64_t at = 0;
    const bool timed = BlockTime(block, at) == 0;
    if (timed) {
        tracker.lastAt = std::max(tracker.lastAt, at);
    }
    const bool wasJoin = tracker.lastWasJoin;
    tracker.lastWasJoin = false;
    SeeForWelcome(tracker.welcome, block);

    if (tracker.afterBanner) {
        tracker.afterBanner = false;
        const bool kept = block.kind == BlockKind::StartLine && block.Text().starts_with(kStartLineKept);
        if (!kept) {
            // Run by hand, or by the service with an empty table: no one is on.
            CloseAll(tracker, SessionEnd::Down, tracker.bannerTimed, tracker.bannerAt);
        }
    }
    switch (block.kind) {
    case BlockKind::Banner:
        tracker.afterBanner = true;
        tracker.bannerAt = at;
        tracker.bannerTimed = timed;
        tracker.closedThisPass = false;
        tracker.leaveReceived = false;
        return;
    // What the rate limit held back was carried out by no one: a limited
    // join opens no session, and a limited leave ends none.
    case BlockKind::StartLine:
    case BlockKind::Limited:
    case BlockKind::LimitedCount:
        return;
    case BlockKind::Forget:
        SeeForget(tracker, block, timed, at);
        return;
    case BlockKind::Error:
        // A join into a full table: the joiner is not on.
        if (wasJoin && block.Text() == kCapacityOverLine && tracker.openCount != 0) {
            --tracker.openCount;
        }
        return;
    case BlockKind::Received:
    case BlockKind::Sent:
        break;
    }
    BlockMeaning meaning;
    ReadMeaning(block, meaning);
    if (block.kind == BlockKind::Received) {
        SeeReceived(tracker, block, meaning, timed, at);
    } else {
        SeeSent(tracker, block, meaning, timed, at);
    }
}

void FinishSessions(SessionTracker& tracker) {
    if (tracker.afterBanner) {
        tracker.afterBanner = false;
        CloseAll(tracker, SessionEnd::Down, tracker.bannerTimed, tracker.bannerAt);
    }
    while (tracker.openCount != 0) {
        Close(tracker, 0, SessionEnd::StillOn, tracker.lastAt != 0, tracker.lastAt);
    }
}

}  // namespace tolvane
