/*
 * Checks the text that ComposeNotice writes against exact bytes, at its size limits and through
 * the parser. The tests go through Compose, which supplies a full-size buffer and returns a
 * string, except the refusal test, which needs a smaller buffer and makes the call itself. The
 * round trip hands composed text to ParseNotice, so it fails if the two sides stop agreeing on
 * names or separators.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/compose_notice.h"
#include "protocol/parse_notice.h"
#include "scripted_platform.h"

namespace tolvane {
namespace {

using testing::Address;

std::string Compose(int command, Ipv4Address to, std::string_view name, Ipv4Address from,
                    std::uint16_t id, std::string_view note) {
    char out[kNoticeCapacity];
    const int length = ComposeNotice(out, sizeof out, static_cast<Command>(command), to, name, from, id, note);
    // EXPECT and not ASSERT, which can't be used in a function that returns a value. The next line
    // must therefore cope with -1, which as a size_t would be a huge length.
    EXPECT_GE(length, 0);
    return length < 0 ? std::string() : std::string(out, static_cast<std::size_t>(length));
}

TEST(ComposeNotice, ExampleNoticeByteForByte) {
    EXPECT_EQ(Compose(1, Address(10, 0, 0, 5), "alice", Address(10, 0, 0, 7), 0, "away"),
              "TOLVANE/1.0\r\nCommand: 1\r\nTo: 10.0.0.5\r\nFrom: alice\r\n"
              "From-Address: 10.0.0.7\r\nPacket-Id: 0\r\nAbsence: away\r\n\r\n");
}

TEST(ComposeNotice, EmptyNoteHasNoAbsenceLine) {
    EXPECT_EQ(Compose(2, Address(198, 18, 1, 2), "bob", Address(198, 18, 1, 1), 65535, ""),
              "TOLVANE/1.0\r\nCommand: 2\r\nTo: 198.18.1.2\r\nFrom: bob\r\n"
              "From-Address: 198.18.1.1\r\nPacket-Id: 65535\r\n\r\n");
}

TEST(ComposeNotice, EmptyNameKeepsItsLine) {
    EXPECT_EQ(Compose(4, Address(1, 2, 3, 4), "", Address(0, 0, 0, 0), 7, ""),
              "TOLVANE/1.0\r\nCommand: 4\r\nTo: 1.2.3.4\r\nFrom: \r\n"
              "From-Address: 0.0.0.0\r\nPacket-Id: 7\r\n\r\n");
}

TEST(ComposeNotice, ValuesAtTheirLimitsMake242Characters) {
    const std::string name(kMaxValueLength, 'n');
    const std::string note(kMaxValueLength, 'a');
    const Ipv4Address widest = Address(255, 255, 255, 255);
    const std::string notice = Compose(4, widest, name, widest, 65535, note);
    EXPECT_EQ(notice.size(), kMaxNoticeLength);
}

TEST(ComposeNotice, RefusesWhatDoesNotFitAndWritesNothingPastTheBuffer) {
    char out[64];
    // A guard just past the capacity passed below. The lines up to From-Address already need 74
    // characters, more than the 63 allowed, so an unchecked write would run over it.
    out[sizeof out - 1] = 'x';
    EXPECT_EQ(ComposeNotice(out, sizeof out - 1, CommandJoin, 0, "alice", 0, 0, "away"), -1);
    EXPECT_EQ(out[sizeof out - 1], 'x');
    EXPECT_EQ(ComposeNotice(out, 0, CommandJoin, 0, "", 0, 0, ""), -1);
}

TEST(ComposeNotice, RoundTripGivesTheValuesBack) {
    testing::Reset();
    struct Values {
        int command;
        std::string name;
        std::string note;
        std::uint16_t id;
    };
    const Values cases[] = {
        {1, "alice", "away", 0},
        {2, "bob", "", 65535},
        {4, std::string(63, 'x'), std::string(63, 'y'), 12345},
        {1, "", "lunch", 1},
    };
    for (const Values& v : cases) {
        const std::string text = Compose(v.command, Address(198, 18, 1, 9), v.name,
                                         Address(198, 18, 2, 1), v.id, v.note);
        ParsedNotice parsed;
        ASSERT_EQ(ParseNotice(text, parsed), 0);
        EXPECT_EQ(parsed.values.Get(HeaderIndex::Command), std::to_string(v.command));
        EXPECT_EQ(parsed.values.Get(HeaderIndex::To), "198.18.1.9");
        EXPECT_EQ(parsed.values.Get(HeaderIndex::From), v.name);
        EXPECT_EQ(parsed.values.Get(HeaderIndex::PacketId), std::to_string(v.id));
        EXPECT_EQ(parsed.values.Get(HeaderIndex::Absence), v.note);
        // ComposeNotice writes no such line. It does write From-Address, of which the parser notes
        // just the presence.
        EXPECT_EQ(parsed.values.Get(HeaderIndex::ReceivedPacketId), "");
        EXPECT_TRUE(parsed.hasFromAddress);
    }
}

}  // namespace
}  // namespace tolvane
