// The probe's reading of a welcome. A server that welcomes newcomers sends
// one, after the answer to a join that made the probe a member: one join
// notice about each member already on, to the probe alone, one after
// another with consecutive Packet-Ids, before any other notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "probe/notice_reader.h"

namespace tolvane::probe {

// A welcome goes out in the same moment as the answer: a join that comes
// later than this after the answer is taken for what it says, the join of
// someone new. (One that comes sooner cannot be told from a welcome's, which
// is why the probe reads a welcome only when asked to.)
inline constexpr std::chrono::milliseconds kWelcomeWindow{500};

struct WelcomeReader {
    bool open = false;
    std::string us;  // the probe's address, as the answer gave it
    std::uint16_t lastId = 0;
    bool named = false;  // at least one member named so far
    int count = 0;
    std::chrono::steady_clock::time_point until{};
};

// The answer has come: a welcome may follow.
void ExpectWelcome(WelcomeReader& reader, const NoticeView& answer, std::chrono::steady_clock::time_point now);

// Whether `notice`, the next one from the server, names a member in the
// welcome; anything else ends the welcome.
bool NamedInWelcome(WelcomeReader& reader, const NoticeView& notice, std::chrono::steady_clock::time_point now);

// "already on: alice at 198.18.1.1, packet 3, note: away".
std::string DescribeWelcomed(const NoticeView& notice);

}  // namespace tolvane::probe
