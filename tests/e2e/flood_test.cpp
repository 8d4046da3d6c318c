// Hostile traffic in bulk: a bounded flood of random, empty, over-long,
// NUL-laden and server-shaped datagrams mixed with real joins, leaves and
// absence changes, from many peers. Afterwards the server must still serve
// byte-exactly, hold no more memory than after a warm-up round, and have
// logged exactly what happened.
#include <arpa/inet.h>
#include <poll.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

constexpr unsigned kSenders = 64;        // 198.18.1.1-64 send
constexpr unsigned kMembersAtMost = 8;   // only 198.18.1.1-8 ever join
constexpr unsigned kSyncPeer = 100;      // a member that paces the flood
constexpr std::size_t kBurst = 200;      // datagrams between two pacing rounds

long ResidentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class Flood {
public:
    // A fixed seed: a failing flood can be run again exactly as it was.
    explicit Flood(std::vector<Peer>& peers) : peers_(peers), random_(20261222) {}  // NOLINT(cert-msc32-c,cert-msc51-cpp)

    // One datagram from a random sender, of a random kind; returns the sender's number.
    unsigned SendOne() {
        const unsigned kind = Pick(100);
        unsigned from = 1 + Pick(kSenders);
        std::string bytes;
        if (kind < 15) {
            bytes = RandomBytes(Pick(300));
        } else if (kind < 20) {
            bytes.clear();
        } else if (kind < 25) {
            bytes = "TOLVANE/1.0\r\nCommand: 4\r\nFrom: " + std::string(300 + Pick(300), 'x');
        } else if (kind < 35) {
            from = 1 + Pick(kMembersAtMost);  // it may still be a join
            bytes = Announcement(1, "nul", "laden");
            bytes[13 + static_cast<std::size_t>(Pick(static_cast<unsigned>(bytes.size()) - 14))] = '\0';
        } else if (kind < 45) {
            bytes = Notice(static_cast<int>(1 + Pick(4)), PeerAddress(1 + Pick(255)), "srv", PeerAddress(1 + Pick(255)),
                           Pick(65536), Pick(2) != 0 ? "n" : "") + '\0';
        } else if (kind < 60) {
            from = 1 + Pick(kMembersAtMost);
            bytes = Announcement(1, "m" + std::to_string(from), Pick(2) != 0 ? "in" : "");
        } else if (kind < 70) {
            from = 1 + Pick(kMembersAtMost);
            bytes = Announcement(2);
        } else if (kind < 90) {
            from = Pick(2) != 0 ? 1 + Pick(kMembersAtMost) : from;
            bytes = Announcement(4, "a" + std::to_string(from), "note" + std::to_string(Pick(1000)));
        } else {
            bytes = "TOLVANE/1.0\r\n" + RandomBytes(Pick(120));
        }
        Send(from, bytes);
        return from;
    }

    void Send(unsigned from, const std::string& bytes) {
        peers_[from - 1].SendTo(ServerAddress(), kDefaultPort, bytes);
        sent_[from].push_back(bytes);
    }

    // Every datagram each sender sent, in order.
    std::map<unsigned, std::vector<std::string>>& Sent() { return sent_; }

private:
    unsigned Pick(unsigned below) { return std::uniform_int_distribution<unsigned>(0, below - 1)(random_); }
    std::string RandomBytes(unsigned count) {
        std::string bytes(count, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(Pick(256));
        }
        return bytes;
    }

    std::vector<Peer>& peers_;
    std::mt19937 random_;
    std::map<unsigned, std::vector<std::string>> sent_;
};

// Collects what every peer receives while the flood runs.
std::map<Ipv4Address, std::vector<std::string>> DrainAll(const std::vector<Peer>& peers,
                                                         std::chrono::milliseconds quiet) {
    std::map<Ipv4Address, std::vector<std::string>> got;
    std::vector<pollfd> ready;
    ready.reserve(peers.size());
    for (const Peer& peer : peers) {
        ready.push_back({peer.Fd(), POLLIN, 0});
    }
    while (poll(ready.data(), ready.size(), static_cast<int>(quiet.count())) > 0) {
        for (std::size_t i = 0; i < ready.size(); ++i) {
            if ((ready[i].revents & POLLIN) != 0) {
                if (auto datagram = peers[i].Receive(std::chrono::milliseconds(0))) {
                    got[peers[i].Addr()].push_back(std::move(datagram->bytes));
                }
            }
        }
    }
    return got;
}

// Walks the log block by block: every received block must be the text of a
// datagram its sender sent (some may have been dropped before the server
// read them), every sent block a notice its peer received, in order.
::testing::AssertionResult LogMatches(const std::string& log, std::map<unsigned, std::vector<std::string>>& sent,
                                      std::map<Ipv4Address, std::vector<std::string>>& received,
                                      std::size_t& sentBlocks, std::size_t& receivedBlocks) {
    std::map<Ipv4Address, unsigned> senderOf;
    for (unsigned n = 1; n <= kPeerAddresses; ++n) {
        senderOf[PeerAddress(n)] = n;
    }
    std::map<unsigned, std::size_t> nextSent;
    std::map<Ipv4Address, std::size_t> nextReceived;
    std::size_t at = Banner().size();
    if (log.compare(0, at, Banner()) != 0) {
        return ::testing::AssertionFailure() << "no banner";
    }
    sentBlocks = 0;
    receivedBlocks = 0;
    const std::string receivedHead = "<< received from ";
    const std::string sentHead = ">> send to ";
    while (at < log.size()) {
        for (const char* line : {"invalid packet header.\n", "** error: capacity over.\n"}) {
            if (log.compare(at, std::strlen(line), line) == 0) {
                at += std::strlen(line);
            }
        }
        if (at >= log.size()) {
            break;
        }
        const bool isReceived = log.compare(at, receivedHead.size(), receivedHead) == 0;
        const bool isSent = log.compare(at, sentHead.size(), sentHead) == 0;
        if (!isReceived && !isSent) {
            return ::testing::AssertionFailure() << "no block at byte " << at << ": " << log.substr(at, 80);
        }
        at += isReceived ? receivedHead.size() : sentHead.size();
        const std::size_t end = log.find('\n', at);
        in_addr address{};
        if (end == std::string::npos || inet_pton(AF_INET, log.substr(at, end - at).c_str(), &address) != 1) {
            return ::testing::AssertionFailure() << "bad heading at byte " << at;
        }
        at = end + 1;
        bool found = false;
        if (isReceived) {
            ++receivedBlocks;
            const std::vector<std::string>& candidates = sent[senderOf[address.s_addr]];
            for (std::size_t& i = nextSent[senderOf[address.s_addr]]; i < candidates.size(); ++i) {
                std::string text = TextOf(candidates[i]).substr(0, 256) + "\n";
                if (log.compare(at, text.size(), text) == 0) {
                    at += text.size();
                    ++i;
                    found = true;
                    break;
                }
            }
        } else {
            ++sentBlocks;
            const std::vector<std::string>& candidates = received[address.s_addr];
            std::size_t& i = nextReceived[address.s_addr];
            if (i < candidates.size()) {
                const std::string text = TextOf(candidates[i]) + "\n";
                if (log.compare(at, text.size(), text) == 0) {
                    at += text.size();
                    ++i;
                    found = true;
                }
            }
        }
        if (!found) {
            return ::testing::AssertionFailure() << (isReceived ? "received" : "sent") << " block at byte " << at
                                                 << " matches nothing that happened: " << log.substr(at, 120);
        }
    }
    return ::testing::AssertionSuccess();
}

using FloodTest = HostsTest;

TEST_F(FloodTest, ServerSurvivesAndLogsExactlyWhatHappened) {
    auto server = StartServer();
    std::vector<Peer> peers;
    for (unsigned n = 1; n <= 255; ++n) {
        peers.push_back(Listener(n));
    }
    Flood flood(peers);
    std::map<Ipv4Address, std::vector<std::string>> received;
    auto collect = [&](std::chrono::milliseconds quiet) {
        for (auto& [address, list] : DrainAll(peers, quiet)) {
            auto& all = received[address];
            all.insert(all.end(), list.begin(), list.end());
        }
    };

    // The pacing member: each round ends with its own absence change coming
    // back, so the server's receive queue never holds more than one burst.
    const Peer& sync = peers[kSyncPeer - 1];
    unsigned rounds = 0;
    auto round = [&](std::size_t datagrams) {
        for (std::size_t i = 0; i < datagrams; ++i) {
            flood.SendOne();
        }
        // Should the queue have overflowed and taken the pacing datagram
        // with it, a later one will do.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::string note = "round" + std::to_string(++rounds);
            flood.Send(kSyncPeer, Announcement(4, "sync", note));
            const std::string mark = "Absence: " + note + "\r\n";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < deadline) {
                collect(std::chrono::milliseconds(1));
                const auto& mine = received[sync.Addr()];
                if (!mine.empty() && mine.back().find(mark) != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    };

    flood.Send(kSyncPeer, Announcement(1, "sync"));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(round(kBurst)) << "warm-up";
    }
    collect(std::chrono::milliseconds(100));
    server->LogAfterQuiet(std::chrono::milliseconds(100));
    const long warmResident = ResidentKilobytes(server->Pid());

    constexpr std::size_t kDatagrams = 100000;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < kDatagrams; done += kBurst) {
        ASSERT_TRUE(round(kBurst)) << "round " << rounds << " never came back";
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300)) << "flood too slow";
    }
    // Every sender leaves, so the fresh join below stands alone.
    for (unsigned n = 1; n <= kSenders; ++n) {
        flood.Send(n, Announcement(2));
    }
    flood.Send(kSyncPeer, Announcement(2));
    collect(std::chrono::milliseconds(300));
    // The pacing member's leave is the last datagram, and goes to nobody.
    server->WaitForLog(ReceivedBlock(sync.Addr(), TextOf(Announcement(2))), std::chrono::seconds(10));
    const std::string log = server->LogAfterQuiet(std::chrono::milliseconds(300));
    const long floodResident = ResidentKilobytes(server->Pid());
    ASSERT_TRUE(server->Running());

    std::size_t notices = 0;
    std::size_t datagramsLogged = 0;
    EXPECT_TRUE(LogMatches(log, flood.Sent(), received, notices, datagramsLogged));
    // Pacing keeps the server's receive queue from overflowing, so hardly any is lost.
    EXPECT_GE(datagramsLogged, kDatagrams * 99 / 100);
    std::size_t total = 0;
    for (const auto& [address, list] : received) {
        total += list.size();
    }
    EXPECT_EQ(notices, total) << "every notice logged as sent reached its peer, and no other";
    EXPECT_LE(total, 5000000U);
    // Nothing is allocated while serving, so the server's resident set stays as
    // it was after the warm-up. Under Wine the process is Wine's, whose own
    // heap comes and goes: there the figures are only printed.
    if (ServerHost().WinePrefix().empty()) {
        EXPECT_EQ(floodResident, warmResident) << "resident kB after warm-up and after the flood";
    }
    std::printf("flood: %zu datagrams sent, %zu received, %zu notices, resident %ld kB before and %ld kB after\n",
                kDatagrams, datagramsLogged, total, warmResident, floodResident);

    const Peer fresh = Listener(256);
    fresh.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "fresh", "after"));
    const auto got = fresh.Receive(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, Notice(1, PeerAddress(256), "fresh", PeerAddress(256),
                                 static_cast<unsigned>(notices % 65536), "after") + '\0');
}

}  // namespace
}  // namespace tolvane::e2e
