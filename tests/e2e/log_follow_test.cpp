// tolvane-log --follow against the real server and the service's real log
// writer at its smallest file size, under a full table's relays: each relay
// fills about ten files, which rotate far faster than the follower looks,
// and the follower still shows every change, once, in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;

class LogFollowTest : public HostsTest {};

std::size_t Count(const std::string& in, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

TEST_F(LogFollowTest, FollowShowsEveryChangeWithTheWriterAtItsSmallestSizeUnderAFullTable) {
    if (std::system("command -v s6-log >/dev/null 2>&1") != 0) {  // NOLINT(cert-env33-c)
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "s6-log is not installed (package s6)";
        }
        GTEST_SKIP() << "s6-log is not installed (package s6)";
    }
    const fs::path top = fs::temp_directory_path() / ("tolvane-follow-" + std::to_string(getpid()));
    fs::remove_all(top);
    fs::create_directories(top / "log");
    const std::string pipe = (top / "pipe").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string folder = (top / "log").string();
    {
        const Program writer(ServerHost(), {}, {},
                             {"/bin/sh", "-c",
                              "TOLVANE_LOG_MAX_SIZE=4096 TOLVANE_LOG_FILES=9999 exec sh " TOLVANE_PACKAGING
                              "/log-writer " +
                                  folder + " <" + pipe});
        Program follower(ServerHost(), {}, {}, {TOLVANE_LOG_PATH, "--follow", "-D", folder});
        const Program server(ServerHost(), {}, pipe);
        ASSERT_TRUE(follower.WaitForLog("start: Tolvane Server", 10s)) << follower.Log();

        // A full table, a few joins at a time, so that no datagram waits long.
        constexpr unsigned kMembers = 255;
        for (unsigned n = 1; n <= kMembers; ++n) {
            Sender(n).SendTo(ServerAddress(), kDefaultPort, Announcement(1, "m" + std::to_string(n)));
            if (n % 32 == 0 || n == kMembers) {
                const std::string joined =
                    "received from " + AddressText(PeerAddress(n)) + ": join m" + std::to_string(n) + "\n";
                ASSERT_TRUE(follower.WaitForLog(joined, 10s)) << n;
            }
        }
        // Changes of the first member's, each relayed to all 255.
        constexpr int kChanges = 40;
        const Peer first = Sender(1);
        for (int i = 0; i < kChanges; ++i) {
            first.SendTo(ServerAddress(), kDefaultPort, Announcement(4, "m1", "change-" + std::to_string(i)));
            if (i % 8 == 7) {
                ASSERT_TRUE(follower.WaitForLog("note: change-" + std::to_string(i) + "\n", 10s)) << i;
            }
        }
        const std::string last = "sent to " + AddressText(PeerAddress(kMembers)) + ": absence m1 from " +
                                  AddressText(PeerAddress(1));
        const auto everything = [&] { return Count(follower.Log(), "note: change-" + std::to_string(kChanges - 1) + "\n"); };
        for (int tries = 0; tries < 100 && everything() < kMembers + 1; ++tries) {
            (void)follower.WaitForLogSize(follower.Log().size() + 1, 100ms);
        }
        const std::string seen = follower.Log();
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            files += entry.path().filename().string()[0] == '@' ? 1U : 0U;
        }
        EXPECT_GT(files, static_cast<std::size_t>(kChanges) * 8) << "the writer rotated less than expected";
        for (int i = 0; i < kChanges; ++i) {
            const std::string note = "note: change-" + std::to_string(i) + "\n";
            // Its announcement, and its notice to every member.
            EXPECT_EQ(Count(seen, note), kMembers + 1) << i;
        }
        EXPECT_EQ(Count(seen, ": join m"), kMembers + kMembers * (kMembers + 1) / 2) << "joins and their relays";
        const std::size_t passed = seen.find("passed over");
        EXPECT_EQ(passed, std::string::npos) << seen.substr(passed < 1000 ? 0 : passed - 1000, 1500);
        EXPECT_EQ(seen.find("removed"), std::string::npos);
        EXPECT_NE(seen.find(last), std::string::npos);
    }
    fs::remove_all(top);
}

}  // namespace
}  // namespace tolvane::e2e
