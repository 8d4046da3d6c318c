#include <gtest/gtest.h>

#include <string>

#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "scripted_platform.h"

namespace tolvane {
namespace {

using testing::Address;
using testing::Platform;
using testing::TakeLog;

// Queues one datagram as a relay does: its text written into the slot.
void Queue(Ipv4Address address, const std::string& text) {
    const QueueSlot slot = QueueDatagram(address);
    ASSERT_LT(text.size(), slot.capacity);
    text.copy(slot.text, text.size());
    SetQueuedLength(text.size());
}

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Reset();
        ServerPort = 2427;
    }
};

TEST_F(EndpointTest, OpenReportsEachFailureItsOwnWay) {
    const struct {
        bool startupFails, bindFails, broadcastFails;
        int result;
        const char* log;
    } cases[] = {
        {false, false, false, 0, ""},
        {true, false, false, -1, ""},
        {false, true, false, -1, "bind error\n"},
        {false, false, true, -1, "setsockopt error\n"},
    };
    for (const auto& c : cases) {
        testing::Reset();
        ServerPort = 3000;
        Platform().startupFails = c.startupFails;
        Platform().bindFails = c.bindFails;
        Platform().broadcastFails = c.broadcastFails;
        EXPECT_EQ(OpenEndpoint(), c.result);
        EXPECT_EQ(TakeLog(), c.log);
        if (!c.startupFails) {
            EXPECT_EQ(Platform().boundPort, 3000);
        }
    }
}

TEST_F(EndpointTest, ReceivedTextEndsAtTheFirstNulAndAt256Characters) {
    const struct {
        const char* what;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ordinary", std::string("TOLVANE/1.0\r\n\r\n", 15) + '\0', "TOLVANE/1.0\r\n\r\n"},
        {"zero length", "", ""},
        {"no NUL", "hello", "hello"},
        {"NUL in the middle", std::string("ab\0cd", 5), "ab"},
        {"two NULs: the first ends it", std::string("ab\0cd\0ef", 8), "ab"},
        {"NUL first", std::string("\0abc", 4), ""},
        {"over-long", std::string(300, 'x'), std::string(256, 'x')},
        {"257 bytes ending in NUL", std::string(256, 'y') + '\0', std::string(256, 'y')},
        {"bytes above 127 pass through", "\xff\x80\x01", "\xff\x80\x01"},
    };
    for (const auto& c : cases) {
        Platform().receives.push_back({c.bytes, Address(198, 18, 1, 7)});
        Datagram datagram{};
        ASSERT_EQ(ReceiveDatagram(datagram), 0) << c.what;
        EXPECT_EQ(datagram.text, c.text) << c.what;
        EXPECT_EQ(datagram.source, Address(198, 18, 1, 7));
        EXPECT_EQ(TakeLog(), "<< received from 198.18.1.7\n" + c.text + "\n") << c.what;
    }
}

TEST_F(EndpointTest, FailedReceiveYieldsNothingAndLogsNothing) {
    Platform().receives.push_back({"", 0, true});
    Datagram datagram{};
    EXPECT_EQ(ReceiveDatagram(datagram), -1);
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(EndpointTest, SendIsTextPlusOneNulToTheServerPort) {
    ServerPort = 4464;
    EXPECT_EQ(SendDatagram(Address(198, 18, 2, 3), "hello"), 0);
    ASSERT_EQ(Platform().sent.size(), 1U);
    EXPECT_EQ(Platform().sent[0].bytes, std::string("hello") + '\0');
    EXPECT_EQ(Platform().sent[0].port, 4464);
    EXPECT_EQ(Platform().sent[0].address, Address(198, 18, 2, 3));
    EXPECT_EQ(PacketIdCounter, 1);
    EXPECT_EQ(TakeLog(), ">> send to 198.18.2.3\nhello\n");
}

TEST_F(EndpointTest, FailedSendStillTakesItsNumberAndLogsNothing) {
    Platform().failingDestinations.insert(Address(198, 18, 1, 1));
    PacketIdCounter = 65535;
    EXPECT_EQ(SendDatagram(Address(198, 18, 1, 1), "x"), -1);
    EXPECT_EQ(PacketIdCounter, 0);
    EXPECT_TRUE(Platform().sent.empty());
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(EndpointTest, QueuedSendsSkipAFailureAndKeepTheirOrder) {
    Platform().failingDestinations.insert(Address(10, 0, 0, 2));
    Platform().failingDestinations.insert(Address(10, 0, 0, 5));
    for (unsigned i = 1; i <= 5; ++i) {
        Queue(Address(10, 0, 0, i), "n" + std::to_string(i));
    }
    EXPECT_EQ(PacketIdCounter, 5);
    EXPECT_TRUE(Platform().sent.empty());  // nothing goes out until the queue is sent
    EXPECT_EQ(SendQueuedDatagrams(), 2);
    ASSERT_EQ(Platform().sent.size(), 3U);
    EXPECT_EQ(Platform().sent[0].bytes, std::string("n1") + '\0');
    EXPECT_EQ(Platform().sent[1].bytes, std::string("n3") + '\0');
    EXPECT_EQ(Platform().sent[2].bytes, std::string("n4") + '\0');
    EXPECT_EQ(TakeLog(), ">> send to 10.0.0.1\nn1\n>> send to 10.0.0.3\nn3\n>> send to 10.0.0.4\nn4\n");
    EXPECT_EQ(SendQueuedDatagrams(), 0);  // the queue is empty again
    EXPECT_EQ(Platform().sent.size(), 3U);
}

TEST_F(EndpointTest, EachQueuedDatagramTakesTheNextPacketId) {
    PacketIdCounter = 65534;
    for (const unsigned expected : {65534U, 65535U, 0U}) {
        EXPECT_EQ(QueueDatagram(Address(10, 0, 0, 1)).packetId, expected);
        SetQueuedLength(0);  // an empty text: only its NUL
    }
    EXPECT_EQ(PacketIdCounter, 1);
    EXPECT_EQ(SendQueuedDatagrams(), 0);
    ASSERT_EQ(Platform().sent.size(), 3U);
    EXPECT_EQ(Platform().sent[2].bytes, std::string(1, '\0'));
}

}  // namespace
}  // namespace tolvane
