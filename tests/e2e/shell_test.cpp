// Start-up, the port argument, and the receive log, against the real binary.
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

// The UDP ports bound to the wildcard address in the namespace `pid` runs in.
std::vector<unsigned> WildcardUdpPorts(pid_t pid) {
    // This table belongs to the network namespace of the given process, so the test reads the
    // server's sockets without entering that namespace.
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::vector<unsigned> ports;
    std::string line;
    std::getline(table, line);  // column heads
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        // The kernel writes each address and port in hex: 00000000:097B is the wildcard address
        // and port 2427. The prefix is nine characters, so the port digits start at index 9.
        if (local.rfind("00000000:", 0) == 0) {
            ports.push_back(static_cast<unsigned>(std::stoul(local.substr(9), nullptr, 16)));
        }
    }
    return ports;
}

using ShellTest = HostsTest;

TEST_F(ShellTest, PortArgumentChoosesTheBoundPort) {
    // Expected ports follow a leading-digits parse cut to 16 bits: 3000x gives 3000, -1 wraps to
    // 65535, and 70000 - 65536 = 4464. Text with no leading number gives 0.
    const struct {
        std::vector<std::string> arguments;
        unsigned port;  // 0: the system picks one
    } cases[] = {
        {{}, 2427},           {{"3000x"}, 3000}, {{"-1"}, 65535}, {{"70000"}, 4464},
        {{"4000", "5000"}, 4000}, {{"abc"}, 0},  {{"--help"}, 0},
    };
    const Peer sender = Sender(1);
    for (const auto& c : cases) {
        std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
        auto server = StartServer(c.arguments);
        const std::vector<unsigned> bound = WildcardUdpPorts(server->Pid());
        // Stops here unless there is exactly one socket, since bound[0] is read below.
        ASSERT_EQ(bound.size(), 1U) << shown;
        if (c.port == 0) {
            EXPECT_GE(bound[0], 1024U) << shown;
        } else {
            EXPECT_EQ(bound[0], c.port) << shown;
        }
        const std::string hello("TOLVANE/1.0\r\nCommand: 3\r\n\r\n", 26);
        // The closing NUL travels in the datagram but is absent from the expected block, because
        // the log shows text only up to it.
        sender.SendTo(ServerAddress(), static_cast<std::uint16_t>(bound[0]), hello + '\0');
        const std::string expected = Banner() + ReceivedBlock(PeerAddress(1), hello);
        EXPECT_TRUE(server->WaitForLogSize(expected.size(), 5s)) << shown;
        EXPECT_TRUE(SameText(server->LogAfterQuiet(100ms), expected)) << shown;
        EXPECT_TRUE(server->Running()) << shown;
    }
}

TEST_F(ShellTest, PortAlreadyTakenEndsWithBindErrorAndStatus255) {
    // Must be bound before the server starts and stay in scope until it has exited, or the port
    // would be free.
    const Peer squatter(ServerHost(), 0, kDefaultPort);  // 0.0.0.0:2427
    Program server(ServerHost(), {});
    const std::optional<int> status = server.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    EXPECT_TRUE(SameText(server.LogAfterQuiet(100ms), Banner() + "bind error\n"));
}

TEST_F(ShellTest, ReceiveLogShowsTheTextUpToTheFirstNul) {
    const struct {
        const char* what;
        std::string bytes;
        // What the log should show. The long case sends 413 bytes and expects 13 + 243 = 256 of
        // them.
        std::string text;
    } cases[] = {
        {"ordinary", std::string("TOLVANE/1.0\r\nCommand: 0\r\n\r\n") + '\0', "TOLVANE/1.0\r\nCommand: 0\r\n\r\n"},
        {"zero-length", "", ""},
        {"without a NUL", "TOLVANE/1.0\r\nCommand: 3\r\n\r\n", "TOLVANE/1.0\r\nCommand: 3\r\n\r\n"},
        {"NUL in the middle", std::string("TOLVANE/1.0\r\n") + '\0' + "Command: 1\r\n\r\n", "TOLVANE/1.0\r\n"},
        {"two NULs: the first ends it", std::string("TOLVANE/1.0\r\nCommand: 3\r\n") + '\0' + "From: a\r\n" + '\0' + "z",
         "TOLVANE/1.0\r\nCommand: 3\r\n"},
        {"over 257 bytes", "TOLVANE/1.0\r\n" + std::string(400, 'z'), "TOLVANE/1.0\r\n" + std::string(243, 'z')},
        {"not a notice", std::string("ping\0", 5), "ping"},
    };
    auto server = StartServer();
    const Peer sender = Sender(2);
    // One server takes every case, so this grows with each datagram and is always compared with
    // the whole log.
    std::string expected = Banner();
    for (const auto& c : cases) {
        sender.SendTo(ServerAddress(), kDefaultPort, c.bytes);
        expected += ReceivedBlock(PeerAddress(2), c.text);
        // Holds for the zero-length and ping cases, whose text lacks the header.
        if (c.text.rfind("TOLVANE/1.0", 0) != 0) {
            expected += "invalid packet header.\n";
        }
        // Waiting before the next send keeps the log in step with the cases.
        ASSERT_TRUE(server->WaitForLogSize(expected.size(), 5s)) << c.what << "\n" << server->Log();
    }
    // The size wait ends once enough bytes arrive; the quiet period lets surplus output show up as
    // a mismatch.
    EXPECT_TRUE(SameText(server->LogAfterQuiet(200ms), expected));
    EXPECT_TRUE(server->Running());
}

}  // namespace
}  // namespace tolvane::e2e
