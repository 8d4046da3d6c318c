#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

#include "parse_cases.h"
#include "protocol/parse_notice.h"
#include "scripted_platform.h"

namespace tolvane {
namespace {

using testing::ParseCase;

class ParseNoticeTest : public ::testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override { testing::Reset(); }
};

TEST_P(ParseNoticeTest, ValuesAndVerdict) {
    const ParseCase& c = GetParam();
    ParsedNotice out;
    const int result = ParseNotice(c.text, out);
    EXPECT_EQ(result, c.accepted ? 0 : -1);
    EXPECT_EQ(testing::TakeLog(), c.accepted ? "" : "invalid packet header.\n");
    for (std::size_t i = 0; i < kHeaderCount; ++i) {
        EXPECT_EQ(out.values.Get(static_cast<HeaderIndex>(i)), c.values[i]) << kHeaderNames[i];
    }
    EXPECT_EQ(out.hasFromAddress, c.hasFromAddress);
}

std::string CaseName(const ::testing::TestParamInfo<ParseCase>& test) {
    std::string name;
    for (const char* p = test.param.what; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseNoticeTest, ::testing::ValuesIn(testing::kParseCases), CaseName);

TEST(ParseNotice, EarlierValuesDoNotSurviveTheNextParse) {
    testing::Reset();
    ParsedNotice out;
    ASSERT_EQ(ParseNotice("TOLVANE/1.0\r\nFrom-Address: a\r\nFrom: alice\r\n\r\n", out), 0);
    ASSERT_EQ(ParseNotice("TOLVANE/1.0\r\nCommand: 2\r\n\r\n", out), 0);
    EXPECT_EQ(out.values.Get(HeaderIndex::From), "");
    EXPECT_FALSE(out.hasFromAddress);
}

TEST(FindHeader, KnowsTheSixNamesInTableOrder) {
    EXPECT_EQ(FindHeader("Command"), 0);
    EXPECT_EQ(FindHeader("To"), 1);
    EXPECT_EQ(FindHeader("From"), 2);
    EXPECT_EQ(FindHeader("Received-Packet-Id"), 3);
    EXPECT_EQ(FindHeader("Packet-Id"), 4);
    EXPECT_EQ(FindHeader("Absence"), 5);
    EXPECT_EQ(FindHeader("From-Address"), -1);
    EXPECT_EQ(FindHeader("from"), -1);
    EXPECT_EQ(FindHeader(""), -1);
}

}  // namespace
}  // namespace tolvane
