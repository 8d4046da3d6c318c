// The Windows Sockets platform under Wine, on loopback: the places where
// Windows and Linux differ must come out as on Linux.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <string>

#include "net/endpoint.h"
#include "net/platform_socket.h"

namespace tolvane {

// Holds a Windows Sockets error for a later ReceiveDatagram to fail with. The reset test sets it
// once and never clears it, so it relies on one failed call using it up.
extern int InjectedReceiveError;

namespace {

constexpr std::uint16_t kPort = 24271;

Ipv4Address Loopback() { return htonl(INADDR_LOOPBACK); }

class WindowsPlatformTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Send aims at kPort, and SendDatagram takes no port at all, so both reach this endpoint
        // only while ServerPort holds the same number.
        ServerPort = kPort;
        ASSERT_EQ(OpenEndpoint(), 0);
        sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    }

    static void Send(const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = Loopback();
        ASSERT_EQ(sendto(sender_, bytes.data(), static_cast<int>(bytes.size()), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<int>(bytes.size()));
    }

    static inline SOCKET sender_ = INVALID_SOCKET;
};

TEST_F(WindowsPlatformTest, ADatagramLargerThanTheBufferIsCutAsOnLinux) {
    Send("TOLVANE/1.0\r\n" + std::string(400, 'w'));
    Datagram datagram{};
    ASSERT_EQ(ReceiveDatagram(datagram), 0);
    // The tag line is 13 bytes, so 13 + 243 = 256 of the 413 bytes sent are kept, and the call
    // still returns 0.
    EXPECT_EQ(datagram.text, "TOLVANE/1.0\r\n" + std::string(243, 'w'));
    EXPECT_EQ(datagram.source, Loopback());
}

TEST_F(WindowsPlatformTest, ConnectionResetIsAFailedReceiveAndTheNextOneWorks) {
    // Queued before the error is injected: the failed receive must leave this datagram in place
    // for the second one.
    Send(std::string("after the reset") + '\0');
    InjectedReceiveError = WSAECONNRESET;
    Datagram datagram{};
    EXPECT_EQ(ReceiveDatagram(datagram), -1);
    ASSERT_EQ(ReceiveDatagram(datagram), 0);
    EXPECT_EQ(datagram.text, "after the reset");
}

TEST_F(WindowsPlatformTest, SendIsTextAndOneNulAtTheServerPort) {
    EXPECT_EQ(SendDatagram(Loopback(), "to myself"), 0);
    Datagram datagram{};
    ASSERT_EQ(ReceiveDatagram(datagram), 0);
    EXPECT_EQ(datagram.text, "to myself");
}

}  // namespace
}  // namespace tolvane
