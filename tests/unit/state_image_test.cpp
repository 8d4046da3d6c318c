// The check of a kept state image, taking one over, and carrying over the
// images that earlier releases wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "net/elapsed.h"
#include "net/packet_id_counter.h"
#include "relay/client_table.h"
#include "relay/member_marks.h"
#include "scripted_platform.h"
#include "service/state_image.h"
#include "service/state_tag.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "service/shared_state.h"
#endif

namespace tolvane {
namespace {

using testing::Address;

// Heard times from 0 up to and including this value are accepted for a member; 60001 is already
// refused.
constexpr std::int64_t kNow = 60000; // the monotonic clock while an image is checked

// A kept socket port of 0 stands for no socket having been kept. It matters only for images whose
// header does not record a port.
ImageContext Context(std::uint16_t port = 2427, std::uint16_t keptSocketPort = 0) {
    ImageContext context;
    context.now = kNow;
    context.port = port;
    context.keptSocketPort = keptSocketPort;
    return context;
}

// An image as a run of this build on port 2427 leaves it: two members, the
// counter at 4711.
std::vector<unsigned char> GoodImage() {
    const StateLayout layout = ThisBuildLayout();
    std::vector<unsigned char> image(layout.size, 0);
    const StateHeader header = ThisBuildHeader(2427);
    std::memcpy(image.data(), &header, sizeof header);
    const std::uint16_t counter = 4711;
    std::memcpy(image.data() + layout.counterOffset, &counter, sizeof counter);
    ClientTableArray table{};
    table[0] = {Address(198, 18, 1, 5), {}, {}, 1000, true, 0, 0, 0};
    std::memcpy(table[0].name.data(), "alice", 5);
    table[3] = {Address(198, 18, 2, 9), {}, {}, 2000, true, 37, 1500, 1900};
    std::memcpy(table[3].note.data(), "lunch", 5);
    std::memcpy(table[3].name.data(), "bob", 3);
    // Slots freed earlier keep their addresses, before a member holding the
    // same and after one: they take no part in the check.
    table[2] = {Address(198, 18, 2, 9), {}, {}, 0, false, 0, 0, 0};
    table[5] = {Address(198, 18, 1, 5), {}, {}, 0, false, 0, 0, 0};
    std::memcpy(image.data() + layout.tableOffset, table.data(), sizeof table);
    return image;
}

template <typename T>
void Put(std::vector<unsigned char>& image, std::size_t at, T value) {
    std::memcpy(image.data() + at, &value, sizeof value);
}

#ifdef __linux__
// An image of this build's layout laid out as an earlier release's server
// wrote it: the slots of 152 bytes that end at the in-use flag (no marks),
// the header's version, and release 1.1.0's tag or (release 1.0.1) none and
// no port. A header field that a test spoiled stays as it was spoiled, and
// the file keeps its size, so that each bad image stays as bad.
std::vector<unsigned char> Relaid(const std::vector<unsigned char>& image, std::uint32_t version) {
    constexpr std::size_t kEarlierSlot = 152;
    const std::size_t table = ThisBuildLayout().tableOffset;
    std::vector<unsigned char> out(image.size(), 0);
    std::memcpy(out.data(), image.data(), std::min(image.size(), table));
    for (std::size_t i = 0; i < 255; ++i) {
        const std::size_t from = table + i * sizeof(ClientSlot);
        const std::size_t to = table + i * kEarlierSlot;
        if (from + offsetof(ClientSlot, inUse) < image.size() && to + kEarlierSlot <= out.size()) {
            std::memcpy(out.data() + to, image.data() + from, offsetof(ClientSlot, inUse) + 1);
        }
    }
    StateHeader header{};
    std::memcpy(&header, out.data(), sizeof header);
    if (header.version == kStateLayoutVersion) {
        header.version = version;
    }
    if (header.slotSize == sizeof(ClientSlot)) {
        header.slotSize = kEarlierSlot;
    }
    if (header.tag == kStateTag) {
        header.tag = version == 3 ? 0xe970142c99c894e4ULL : 0;
    }
    if (version == 2) {
        header.port = 0;
    }
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

// The same image as release 1.0.1 wrote it: layout version 2, the same
// counter and slots without their marks, and a header without tag and port.
std::vector<unsigned char> Version2Image() { return Relaid(GoodImage(), 2); }
#endif

// Each layout this build reads: version 4 (this build's, laid out in
// memory), and on Linux version 3 and version 2 (release 1.0.1 kept its
// table only on Linux: elsewhere no build reads its layout).
std::vector<std::uint32_t> EveryLayoutThisBuildReads() {
#ifdef __linux__
    return {kStateLayoutVersion, 3, 2};
#else
    return {kStateLayoutVersion};
#endif
}

// `image`, of this build's layout, in the layout of `version`.
std::vector<unsigned char> InLayout(const std::vector<unsigned char>& image, std::uint32_t version) {
#ifdef __linux__
    return version == kStateLayoutVersion ? image : Relaid(image, version);
#else
    (void)version;
    return image;
#endif
}

std::vector<std::vector<unsigned char>> ImagesOfEveryLayoutThisBuildReads() {
    std::vector<std::vector<unsigned char>> images;
    for (const std::uint32_t version : EveryLayoutThisBuildReads()) {
        images.push_back(InLayout(GoodImage(), version));
    }
    return images;
}

// Points into the vector's storage, so the pointer must not be kept across a resize. Slots lie one
// after another, each sizeof(ClientSlot) bytes long.
unsigned char* Slot(std::vector<unsigned char>& image, int slot) {
    return image.data() + ThisBuildLayout().tableOffset + static_cast<std::size_t>(slot) * sizeof(ClientSlot);
}

// The same place as Slot gives, but as an offset from the start of the image, which is what Put
// takes.
std::size_t At(std::vector<unsigned char>& image, int slot, std::size_t field) {
    return static_cast<std::size_t>(Slot(image, slot) - image.data()) + field;
}

TEST(StateImageTest, AGoodImagePassesWithItsMembersAndCounter) {
    for (const auto& image : ImagesOfEveryLayoutThisBuildReads()) {
        ImageVerdict verdict;
        ASSERT_EQ(CheckStateImage(image.data(), image.size(), Context(), verdict), 0) << verdict.reason.data();
        // Slots 0 and 3 are the members. The freed slots 2 and 5 hold the same addresses and must
        // neither be counted nor be reported as duplicates.
        EXPECT_EQ(verdict.members, 2);
        EXPECT_EQ(verdict.packetId, 4711);
    }
}

TEST(StateImageTest, ATornJoinLeavesTheSlotFreeAndTheImageGood) {
    // Killed while a join wrote its slot: address and name half there, no
    // NUL yet, and the slot not yet marked in use.
    std::vector<unsigned char> image = GoodImage();
    Put(image, At(image, 7, offsetof(ClientSlot, address)), Address(198, 18, 9, 9));
    // Fills all 64 bytes of the name, so it has no NUL. This and the time of -1 would each get the
    // image refused in a slot in use; here they must be overlooked, because the flag of slot 7 is
    // still 0.
    std::memset(Slot(image, 7) + offsetof(ClientSlot, name), 'x', sizeof(ClientSlot::name));
    Put(image, At(image, 7, offsetof(ClientSlot, heardAt)), std::int64_t{-1});
    ImageVerdict verdict;
    ASSERT_EQ(CheckStateImage(image.data(), image.size(), Context(), verdict), 0) << verdict.reason.data();
    EXPECT_EQ(verdict.members, 2);
}

TEST(StateImageTest, TheLongestNameAndNoteAJoinKeepsPassAtTheEdgesOfTheClock) {
    // The table is shared by the whole process, so members left by an earlier test would shift the
    // slots expected below.
    testing::ResetState();
    // A join keeps 63 characters of each, and the clock's first and latest
    // readings are both times a member may have been heard at.
    const std::string longer(100, 'n');
    ASSERT_EQ(AddClient(Address(198, 18, 1, 1), longer), 0);
    // Slot 0 is heard at 0 and slot 1 at exactly kNow, so both ends of the accepted range are
    // covered.
    NoteHeard(0, longer, 0);
    ASSERT_EQ(AddClient(Address(198, 18, 1, 2), longer), 1);
    NoteHeard(1, longer, kNow);
    ASSERT_EQ(ClientTable[0].Name().size(), 63U);
    std::vector<unsigned char> image = GoodImage();
    // Replaces the whole table of the good image with the live one, so the members checked here
    // were written by AddClient and NoteHeard and not by hand.
    std::memcpy(image.data() + ThisBuildLayout().tableOffset, ClientTable.data(), sizeof ClientTable);
    ImageVerdict verdict;
    ASSERT_EQ(CheckStateImage(image.data(), image.size(), Context(), verdict), 0) << verdict.reason.data();
    EXPECT_EQ(verdict.members, 2);
    testing::ResetState();
}

// One way to damage an image: spoil changes a copy of a good image in place and may also resize
// it, and what names the case in a failure message.
struct BadImage {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> spoil;
    const char* reason;  // a part of the line that says why
};

const std::vector<BadImage>& BadImages() {
    static const StateLayout layout = ThisBuildLayout();
    static const std::vector<BadImage> cases = {
        {"no header at all (a file made but never written)",
         [](auto& image) { std::memset(image.data(), 0, sizeof(StateHeader)); }, "mark"},
        {"another program's file", [](auto& image) { image[0] = 'X'; }, "mark"},
        {"a mark that differs after its first byte", [](auto& image) { image[1] = 'X'; }, "mark"},
        {"a mark that differs in its last byte",
         [](auto& image) { image[sizeof(StateHeader::magic) - 1] = 'X'; }, "mark"},
        {"a later layout", [](auto& image) { Put(image, offsetof(StateHeader, version), std::uint32_t{5}); },
         "version 5"},
        {"the layout before notes and times",
         [](auto& image) { Put(image, offsetof(StateHeader, version), std::uint32_t{1}); }, "version 1"},
        {"an earlier layout", [](auto& image) { Put(image, offsetof(StateHeader, version), std::uint32_t{0}); },
         "version 0"},
        {"a header that claims another size",
         [](auto& image) { Put(image, offsetof(StateHeader, size), std::uint64_t{layout.size + 4096}); }, "bytes"},
        {"cut short, its header saying so (it ends inside the table)",
         [](auto& image) {
             image.resize(layout.tableOffset + 3 * sizeof(ClientSlot));
             Put(image, offsetof(StateHeader, size), std::uint64_t{image.size()});
         },
         "its header says"},
        {"fewer slots", [](auto& image) { Put(image, offsetof(StateHeader, slotCount), std::uint32_t{254}); },
         "254 slots"},
        {"slots of another size", [](auto& image) { Put(image, offsetof(StateHeader, slotSize), std::uint32_t{72}); },
         "of 72"},
        {"the table elsewhere",
         [](auto& image) { Put(image, offsetof(StateHeader, tableOffset), std::uint64_t{layout.tableOffset + 8}); },
         "where"},
        {"the counter elsewhere",
         [](auto& image) { Put(image, offsetof(StateHeader, counterOffset), std::uint64_t{layout.counterOffset + 2}); },
         "where"},
        {"a reserved field in use", [](auto& image) { Put(image, offsetof(StateHeader, reserved), std::uint32_t{1}); },
         "reserved"},
        {"an in-use flag of 2", [](auto& image) { Slot(image, 9)[offsetof(ClientSlot, inUse)] = 2; }, "slot 9"},
        {"an in-use flag of 255", [](auto& image) { Slot(image, 254)[offsetof(ClientSlot, inUse)] = 255; },
         "slot 254"},
        {"a member's name without its NUL",
         [](auto& image) { std::memset(Slot(image, 3) + offsetof(ClientSlot, name), 'b', sizeof(ClientSlot::name)); },
         "name in slot 3"},
        {"a member's note without its NUL",
         [](auto& image) { std::memset(Slot(image, 0) + offsetof(ClientSlot, note), 'n', sizeof(ClientSlot::note)); },
         "note in slot 0"},
        {"a member heard before the clock began",
         [](auto& image) {
             Put(image, At(image, 3, offsetof(ClientSlot, heardAt)), std::numeric_limits<std::int64_t>::min());
         },
         "slot 3 was last heard at -9223372036854775808 ms"},
        {"a member heard a millisecond before the clock began",
         [](auto& image) { Put(image, At(image, 0, offsetof(ClientSlot, heardAt)), std::int64_t{-1}); },
         "slot 0 was last heard at -1 ms"},
        {"a member heard after now",
         [](auto& image) { Put(image, At(image, 3, offsetof(ClientSlot, heardAt)), std::int64_t{kNow + 1}); },
         "slot 3 was last heard at 60001 ms"},
        {"a member heard at the end of time",
         [](auto& image) {
             Put(image, At(image, 0, offsetof(ClientSlot, heardAt)), std::numeric_limits<std::int64_t>::max());
         },
         "slot 0"},
        {"one address in two slots in use",
         [](auto& image) { Slot(image, 5)[offsetof(ClientSlot, inUse)] = 1; }, "slots 0 and 5"},
        {"one address in two slots in use, side by side",
         [](auto& image) {
             std::memcpy(Slot(image, 4), Slot(image, 3), sizeof(ClientSlot));
             Put(image, At(image, 4, offsetof(ClientSlot, heardAt)), std::int64_t{kNow});
         },
         "slots 3 and 4"},
        {"one address in the first and the last slot",
         [](auto& image) { std::memcpy(Slot(image, 254), Slot(image, 0), sizeof(ClientSlot)); }, "slots 0 and 254"},
    };
    return cases;
}

TEST(StateImageTest, EachBadImageIsRefusedWithItsReasonInEveryLayoutThisBuildReads) {
    // An image of an earlier release's layout is checked as strictly.
    for (const std::uint32_t version : EveryLayoutThisBuildReads()) {
        for (const BadImage& bad : BadImages()) {
            std::vector<unsigned char> spoiled = GoodImage();
            bad.spoil(spoiled);
            const std::vector<unsigned char> image = InLayout(spoiled, version);
            const std::vector<unsigned char>& good = image;
            ImageVerdict verdict;
            EXPECT_EQ(CheckStateImage(image.data(), image.size(), Context(), verdict), -1)
                << bad.what << " (version " << unsigned{good[offsetof(StateHeader, version)]} << ")";
            EXPECT_NE(std::string(verdict.reason.data()).find(bad.reason), std::string::npos)
                << bad.what << ": " << verdict.reason.data();
            EXPECT_EQ(verdict.members, 0) << bad.what;
        }
    }
    // Too short to read, and cut short: refused before any slot is read.
    std::vector<unsigned char> image = GoodImage();
    ImageVerdict verdict;
    EXPECT_EQ(CheckStateImage(image.data(), sizeof(StateHeader) - 1, Context(), verdict), -1);
    EXPECT_NE(std::string(verdict.reason.data()).find("too short for a header"), std::string::npos)
        << verdict.reason.data();
    EXPECT_EQ(CheckStateImage(image.data(), image.size() - 4096, Context(), verdict), -1);
}

TEST(StateImageTest, ThisLayoutsHeaderNamesWhatItMeansAndItsPort) {
    const std::vector<BadImage> cases = {
        // The marks of this layout: bounces whose times are not in order, or
        // not between the clock's start and now.
        {"bounces that began before the clock",
         [](auto& image) {
             Put(image, At(image, 3, offsetof(ClientSlot, bounces)), std::uint32_t{2});
             Put(image, At(image, 3, offsetof(ClientSlot, firstBounceAt)), std::int64_t{-1});
         },
         "slot 3 has bounces from -1"},
        {"the last bounce before the first",
         [](auto& image) {
             Put(image, At(image, 0, offsetof(ClientSlot, bounces)), std::uint32_t{2});
             Put(image, At(image, 0, offsetof(ClientSlot, firstBounceAt)), std::int64_t{500});
             Put(image, At(image, 0, offsetof(ClientSlot, lastBounceAt)), std::int64_t{400});
         },
         "slot 0 has bounces from 500 to 400"},
        {"a bounce after now",
         [](auto& image) {
             Put(image, At(image, 0, offsetof(ClientSlot, bounces)), std::uint32_t{1});
             Put(image, At(image, 0, offsetof(ClientSlot, lastBounceAt)), std::int64_t{kNow + 1});
         },
         "to 60001 ms"},
        {"another build's meaning",
         [](auto& image) { Put(image, offsetof(StateHeader, tag), std::uint64_t{kStateTag ^ 1}); }, "tag"},
        {"no tag at all", [](auto& image) { Put(image, offsetof(StateHeader, tag), std::uint64_t{0}); }, "tag"},
        {"an unused byte in use", [](auto& image) { image[offsetof(StateHeader, unused) + 5] = 1; }, "unused"},
        {"an image of port 3000", [](auto& image) { Put(image, offsetof(StateHeader, port), std::uint16_t{3000}); },
         "the port changed from 3000 to 2427"},
    };
    for (const BadImage& bad : cases) {
        std::vector<unsigned char> image = GoodImage();
        bad.spoil(image);
        ImageVerdict verdict;
        EXPECT_EQ(CheckStateImage(image.data(), image.size(), Context(), verdict), -1) << bad.what;
        EXPECT_NE(std::string(verdict.reason.data()).find(bad.reason), std::string::npos)
            << bad.what << ": " << verdict.reason.data();
    }
}

TEST(StateImageTest, APortChangeRefusesTheMembersThatJoinedAtTheOldPort) {
    struct Case {
        const char* what;
        std::vector<unsigned char> image;
        ImageContext context;
        std::uint16_t earlierPort;  // 0: adopted
    };
    // A port recorded in the header decides, whatever socket was kept: an image of 2427 is refused
    // on 3000 even beside a socket of 3000. Version 2 records none, so the kept socket's port
    // stands in for it, and with no socket there is nothing to compare and the image is adopted.
    const std::vector<Case> cases = {
        {"this layout, port 2427, served on 3000", GoodImage(), Context(3000), 2427},
        {"this layout, whatever socket was kept", GoodImage(), Context(3000, 3000), 2427},
        {"this layout, on its own port", GoodImage(), Context(2427, 0), 0},
#ifdef __linux__
        {"version 2 beside a socket of 2427, served on 3000", Version2Image(), Context(3000, 2427), 2427},
        {"version 2 beside a socket of its port", Version2Image(), Context(3000, 3000), 0},
        {"version 2 with no socket kept: nothing says", Version2Image(), Context(3000, 0), 0},
#endif
    };
    for (const Case& c : cases) {
        ImageVerdict verdict;
        EXPECT_EQ(CheckStateImage(c.image.data(), c.image.size(), c.context, verdict), c.earlierPort == 0 ? 0 : -1)
            << c.what << ": " << verdict.reason.data();
        // The earlier port is reported only for a refusal because of the port and stays 0 when the
        // image is adopted.
        EXPECT_EQ(verdict.earlierPort, c.earlierPort) << c.what;
        if (c.earlierPort != 0) {
            const std::string expected = "the port changed from " + std::to_string(c.earlierPort) + " to " +
                                         std::to_string(c.context.port);
            // The whole line is compared here, not just a part of it, so both ports and their
            // order are fixed.
            EXPECT_EQ(std::string(verdict.reason.data()), expected);
            EXPECT_EQ(verdict.members, 0);
        }
    }
}

// The layout as this test knows it, field by field, and the tag that goes
// with it. A change to a field or to what it means changes the tag: this
// test then fails until both are written here, and by then the layout
// version must have gone up, with a way to carry the previous one over and a
// golden image of it in tests/golden.
TEST(StateImageTest, TheTagHoldsTheLayoutAndTheMeaningOfEveryField) {
    struct Known {
        std::string_view part;
        std::string_view name;
        std::size_t offset;
        std::size_t size;
    };
    const std::vector<Known> known = {
        {"image", "numbers", 0, 0},        {"header", "magic", 0, 8},          {"header", "version", 8, 4},
        {"header", "slotCount", 12, 4},    {"header", "slotSize", 16, 4},      {"header", "reserved", 20, 4},
        {"header", "counterOffset", 24, 8}, {"header", "tableOffset", 32, 8}, {"header", "size", 40, 8},
        {"header", "tag", 48, 8},          {"header", "port", 56, 2},          {"header", "unused", 58, 6},
        {"counter", "packetId", 0, 2},     {"slot", "address", 0, 4},          {"slot", "name", 4, 64},
        {"slot", "note", 68, 64},          {"slot", "heardAt", 136, 8},        {"slot", "inUse", 144, 1},
        {"slot", "bounces", 148, 4},       {"slot", "firstBounceAt", 152, 8},  {"slot", "lastBounceAt", 160, 8},
    };
    ASSERT_EQ(kImageFields.size(), known.size());
    for (std::size_t i = 0; i < known.size(); ++i) {
        EXPECT_EQ(kImageFields[i].part, known[i].part) << i;
        EXPECT_EQ(kImageFields[i].name, known[i].name) << i;
        EXPECT_EQ(kImageFields[i].offset, known[i].offset) << known[i].name;
        EXPECT_EQ(kImageFields[i].size, known[i].size) << known[i].name;
        EXPECT_FALSE(kImageFields[i].meaning.empty()) << known[i].name;
    }
    EXPECT_EQ(kStateLayoutVersion, 4U);
    EXPECT_EQ(kStateTag, 0x9314d44dbc10eca7ULL) << std::hex << kStateTag;
    EXPECT_EQ(ThisBuildHeader(2427).tag, kStateTag);

    // Any one field read otherwise gives another tag.
    for (std::size_t i = 0; i < kImageFields.size(); ++i) {
        auto fields = kImageFields;
        fields[i].meaning = "read otherwise";
        EXPECT_NE(TagOf(fields), kStateTag) << fields[i].name;
        fields = kImageFields;
        ++fields[i].offset;
        EXPECT_NE(TagOf(fields), kStateTag) << fields[i].name;
    }
}

// The age is 0 for a start after now and also for a negative start. From -1 to the largest value
// would be 2^63, one more than a signed 64-bit integer holds, while from 0 the result still just
// fits.
TEST(StateImageTest, AnAgeNeverOverflowsWhateverTheTimeItStartsFrom) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t then;
        std::int64_t now;
        std::int64_t age;
    };
    for (const Case& c : std::vector<Case>{{1000, 3500, 2500},
                                           {0, kMax, kMax},
                                           {3500, 3500, 0},
                                           {3501, 3500, 0},
                                           {kMax, 1000, 0},
                                           {kMin, 1000000000, 0},
                                           {-1, kMax, 0}}) {
        EXPECT_EQ(MillisecondsSince(c.then, c.now), c.age) << c.then << " to " << c.now;
    }
}

#ifdef __linux__
// A memory file holding `image`, sealed as the server seals its own unless
// `seals` says otherwise.
int MemoryFile(const std::vector<unsigned char>& image, int seals = StateFileSeals()) {
    // Sealing must be allowed at creation, since Linux refuses to add seals to a memory file made
    // without this flag. The caller owns the descriptor and closes it.
    const int descriptor = memfd_create("test-state", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(write(descriptor, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    // The seals come after the write: a seal against growing would already stop the empty file
    // from taking the image.
    EXPECT_EQ(fcntl(descriptor, F_ADD_SEALS, seals), 0);
    return descriptor;
}

std::vector<unsigned char> FileBytes(int descriptor) {
    // Seeking to the end gives the size. The read below names its own offset, so it starts at 0
    // although the file position is now at the end.
    std::vector<unsigned char> file(static_cast<std::size_t>(lseek(descriptor, 0, SEEK_END)));
    EXPECT_EQ(pread(descriptor, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
    return file;
}

TEST(SharedStateTest, AGoodImageBecomesTheTableAndEveryChangeGoesIntoIt) {
    testing::ResetState();
    const int descriptor = MemoryFile(GoodImage());
    ImageVerdict verdict;
    // Getting the same descriptor back means that the file itself became the table and was not
    // copied into another.
    ASSERT_EQ(AdoptSharedState(descriptor, Context(), verdict), descriptor) << verdict.reason.data();
    EXPECT_EQ(PacketIdCounter, 4711);
    EXPECT_EQ(FindClient(Address(198, 18, 2, 9)), 3);
    EXPECT_EQ(ClientTable[3].Name(), "bob");
    EXPECT_EQ(ClientTable[3].Note(), "lunch");
    EXPECT_EQ(ClientTable[3].heardAt, 2000);

    // A change in memory is a change in the file, with no write of its own.
    ASSERT_EQ(AddClient(Address(198, 18, 3, 7), "carol"), 1);
    ++PacketIdCounter;
    // Reads through the descriptor, not through the table, so the new member and the counter of
    // 4712 are seen only if the table really is the file.
    const std::vector<unsigned char> file = FileBytes(descriptor);
    ASSERT_EQ(CheckStateImage(file.data(), file.size(), Context(), verdict), 0) << verdict.reason.data();
    EXPECT_EQ(verdict.members, 3);
    EXPECT_EQ(verdict.packetId, 4712);
    // A mapping stays valid after its descriptor is closed, so the table can still be reset
    // afterwards.
    close(descriptor);
    testing::ResetState();
}

TEST(SharedStateTest, ARefusedImageLeavesTheTableAsItWas) {
    testing::ResetState();
    // A member from before the attempts. If a refused image had replaced the table, or part of it,
    // this client would be missing or bob would appear.
    ASSERT_EQ(AddClient(Address(198, 18, 0, 2), "here"), 0);
    struct Case {
        const char* what;
        std::vector<unsigned char> image;
        int seals;
        const char* reason;
    };
    std::vector<unsigned char> laterLayout = GoodImage();
    Put(laterLayout, offsetof(StateHeader, version), std::uint32_t{7});
    // Both size seals but not F_SEAL_SEAL, so further seals could still be added to the file
    // later.
    const int sizes = F_SEAL_SHRINK | F_SEAL_GROW;
    // The seals must match the server's own set exactly: one missing is refused, and so is one too
    // many. A file sealed against writes could not back a table that is changed in place, since
    // Linux allows no shared writable mapping of it.
    const std::vector<Case> cases = {
        {"a later layout", laterLayout, StateFileSeals(), "version 7"},
        {"an unsealed file, which anyone holding it could shrink", GoodImage(), 0, "not sealed"},
        {"a file that may grow", GoodImage(), F_SEAL_SHRINK | F_SEAL_SEAL, "not sealed"},
        {"a file that may shrink", GoodImage(), F_SEAL_GROW | F_SEAL_SEAL, "not sealed"},
        {"a file that may yet be sealed against writes", GoodImage(), sizes, "not sealed"},
        {"a file sealed against writes", GoodImage(), StateFileSeals() | F_SEAL_WRITE, "not sealed"},
        {"an unsealed earlier layout", Version2Image(), 0, "not sealed"},
        {"a file of another size", std::vector<unsigned char>(4096, 0), StateFileSeals(), "4096 bytes"},
    };
    for (const Case& c : cases) {
        const int descriptor = MemoryFile(c.image, c.seals);
        ImageVerdict verdict;
        EXPECT_EQ(AdoptSharedState(descriptor, Context(), verdict), -1) << c.what;
        EXPECT_NE(std::string(verdict.reason.data()).find(c.reason), std::string::npos)
            << c.what << ": " << verdict.reason.data();
        EXPECT_EQ(FindClient(Address(198, 18, 0, 2)), 0) << c.what;
        EXPECT_EQ(FindClient(Address(198, 18, 2, 9)), -1) << c.what;
        // AddClient alone takes no packet id, so the counter is still 0 and a value of 4711 would
        // have come from the refused image.
        EXPECT_EQ(PacketIdCounter, 0) << c.what;
        // After a refusal the descriptor still belongs to the caller.
        close(descriptor);
    }
    testing::ResetState();
}

TEST(SharedStateTest, ANewFileStartsEmptyWithAGoodHeaderAndItsSeals) {
    testing::ResetState();
    const int descriptor = CreateSharedState(3000);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(AddClient(Address(198, 18, 1, 1), "first"), 0);
    const std::vector<unsigned char> file = FileBytes(descriptor);
    ImageVerdict verdict;
    ASSERT_EQ(CheckStateImage(file.data(), file.size(), Context(3000), verdict), 0) << verdict.reason.data();
    EXPECT_EQ(verdict.members, 1);
    // The port given at creation is in the header, so the same file that passes on 3000 is refused
    // on 2427.
    EXPECT_EQ(CheckStateImage(file.data(), file.size(), Context(2427), verdict), -1);
    // Its size is sealed: no one can shrink it under the mapping.
    EXPECT_NE(ftruncate(descriptor, 0), 0);
    // Compared for equality, because adopting the file later demands exactly this set.
    EXPECT_EQ(fcntl(descriptor, F_GET_SEALS), StateFileSeals());
    close(descriptor);
    testing::ResetState();
}

// The images kept in tests/golden, each written by a release's own server
// (README there): every later build must adopt them.
std::vector<unsigned char> Golden(const char* name) {
    std::ifstream file(std::string(TOLVANE_GOLDEN_DIR) + "/" + name, std::ios::binary);
    // A missing file is reported here by name, and the function then returns an empty vector.
    EXPECT_TRUE(file.good()) << name;
    // The two iterators select the vector's range constructor, so the file is read byte by byte to
    // its end. Opening it as binary keeps these bytes unchanged.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What both golden images hold: the server on port 2427, under a clock that
// read about 11 s; slot 2 was left by "gone" (198.18.1.7).
void ExpectTheGoldenMembers() {
    // Slots 0, 1 and 3 are in use. Slot 2 was freed and must be neither counted nor found by its
    // old address.
    EXPECT_EQ(CountClients(), 3);
    EXPECT_EQ(PacketIdCounter, 16);
    struct Member {
        int slot;
        Ipv4Address address;
        const char* name;
        const char* note;
    };
    for (const Member& m : {Member{0, Address(198, 18, 1, 5), "alice", "lunch"},
                            Member{1, Address(198, 18, 1, 6),
                                   "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmm-sixty-three-characters-long-nnnn", ""},
                            Member{3, Address(198, 18, 2, 9), "bob", "in-a-meeting"}}) {
        EXPECT_EQ(FindClient(m.address), m.slot) << m.name;
        const ClientSlot& slot = ClientTable[static_cast<std::size_t>(m.slot)];
        EXPECT_EQ(slot.Name(), m.name);
        EXPECT_EQ(slot.Note(), m.note) << m.name;
        // The times came from a real clock, so only a range is checked. It lies below kNow,
        // without which the check would refuse the images.
        EXPECT_GT(slot.heardAt, 10000) << m.name;
        EXPECT_LT(slot.heardAt, 12000) << m.name;
    }
    EXPECT_EQ(FindClient(Address(198, 18, 1, 7)), -1);
    EXPECT_EQ(ClientTable[1].Name().size(), 63U);
}

TEST(GoldenImageTest, TheImageOfRelease101IsCarriedOverWithEveryMemberAndThePacketId) {
    testing::ResetState();
    const std::vector<unsigned char> golden = Golden("state-1.0.1.img");
    ASSERT_EQ(golden.size(), 196608U);
    const int earlier = MemoryFile(golden);
    ImageVerdict verdict;
    const int adopted = AdoptSharedState(earlier, Context(2427, 2427), verdict);
    ASSERT_GE(adopted, 0) << verdict.reason.data();
    EXPECT_NE(adopted, earlier) << "an image of version 2 is carried into a file of this build's layout";
    EXPECT_EQ(verdict.version, 2U);
    EXPECT_EQ(verdict.members, 3);
    EXPECT_EQ(verdict.packetId, 16);
    ExpectTheGoldenMembers();

    // The new file is this build's, on this port, and it is the table now;
    // the earlier one is as it was, for a run that fails before it is
    // replaced in the store.
    ASSERT_EQ(AddClient(Address(198, 18, 3, 7), "carol"), 2);
    std::vector<unsigned char> file = FileBytes(adopted);
    ImageVerdict now;
    ASSERT_EQ(CheckStateImage(file.data(), file.size(), Context(2427), now), 0) << now.reason.data();
    EXPECT_EQ(now.version, kStateLayoutVersion);
    EXPECT_EQ(now.members, 4);
    EXPECT_EQ(now.packetId, 16);
    EXPECT_EQ(fcntl(adopted, F_GET_SEALS), StateFileSeals());
    EXPECT_TRUE(FileBytes(earlier) == golden);
    close(adopted);
    close(earlier);

    // At another port than its socket's, it is refused like any.
    testing::ResetState();
    const int moved = MemoryFile(golden);
    EXPECT_EQ(AdoptSharedState(moved, Context(3000, 2427), verdict), -1);
    EXPECT_STREQ(verdict.reason.data(), "the port changed from 2427 to 3000");
    EXPECT_EQ(CountClients(), 0);
    close(moved);

    // Handed over without its socket, its port is unknown and it is taken;
    // the file it is carried into records the port it is served on, so a
    // later start at another port refuses the members who joined at this one.
    testing::ResetState();
    const int alone = MemoryFile(golden);
    const int carried = AdoptSharedState(alone, Context(2427), verdict);
    ASSERT_GE(carried, 0) << verdict.reason.data();
    file = FileBytes(carried);
    EXPECT_EQ(CheckStateImage(file.data(), file.size(), Context(3000), now), -1);
    EXPECT_STREQ(now.reason.data(), "the port changed from 2427 to 3000");
    close(carried);
    close(alone);
    testing::ResetState();
}

// A later build reads this build's images by numbers written down once:
// they must be this build's own while it writes that version.
TEST(GoldenImageTest, ThisBuildsLayoutIsWrittenDownForTheBuildsThatFollow) {
    EXPECT_TRUE(ThisBuildLayoutIsWrittenDown());
}

TEST(GoldenImageTest, TheImageOfRelease120IsAdoptedAsItIs) {
    testing::ResetState();
    const std::vector<unsigned char> golden = Golden("state-1.2.0.img");
    const int descriptor = MemoryFile(golden);
    ImageVerdict verdict;
    ASSERT_EQ(AdoptSharedState(descriptor, Context(2427, 2427), verdict), descriptor) << verdict.reason.data();
    EXPECT_EQ(verdict.version, 4U);
    ExpectTheGoldenMembers();
    close(descriptor);
    testing::ResetState();
}

// Each member's marks are kept with the table across a restart, in this
// layout; an image of the layout before has none, and carries none over.
TEST(GoldenImageTest, TheMarksAreKeptAcrossARestartAndNoneComeFromTheLayoutBefore) {
    for (const std::uint32_t version : EveryLayoutThisBuildReads()) {
        testing::ResetState();
        const int descriptor = MemoryFile(InLayout(GoodImage(), version));
        ImageVerdict verdict;
        const int adopted = AdoptSharedState(descriptor, Context(2427, 2427), verdict);
        ASSERT_GE(adopted, 0) << verdict.reason.data();
        const ClientSlot& bob = ClientTable[3];
        ASSERT_EQ(bob.Name(), "bob");
        const bool kept = version == kStateLayoutVersion;
        EXPECT_EQ(bob.bounces, kept ? 37U : 0U) << version;
        EXPECT_EQ(bob.firstBounceAt, kept ? 1500 : 0) << version;
        EXPECT_EQ(bob.lastBounceAt, kept ? 1900 : 0) << version;
        EXPECT_EQ(CountUnreachable(), kept ? 1 : 0) << version;
        EXPECT_EQ(ClientTable[0].bounces, 0U) << version;
        if (adopted != descriptor) {
            close(adopted);
        }
        close(descriptor);
    }
    testing::ResetState();
}

TEST(GoldenImageTest, TheImageOfRelease110IsCarriedOverWithNoMarks) {
    testing::ResetState();
    const std::vector<unsigned char> golden = Golden("state-1.1.0.img");
    const int descriptor = MemoryFile(golden);
    ImageVerdict verdict;
    const int adopted = AdoptSharedState(descriptor, Context(2427, 2427), verdict);
    ASSERT_GE(adopted, 0) << verdict.reason.data();
    EXPECT_NE(adopted, descriptor) << "an image of version 3 is carried into a file of this build's layout";
    EXPECT_EQ(verdict.version, 3U);
    ExpectTheGoldenMembers();
    EXPECT_EQ(CountUnreachable(), 0);
    close(adopted);
    close(descriptor);

    testing::ResetState();
    const int moved = MemoryFile(golden);
    EXPECT_EQ(AdoptSharedState(moved, Context(3000), verdict), -1);
    EXPECT_STREQ(verdict.reason.data(), "the port changed from 2427 to 3000");
    close(moved);
    testing::ResetState();
}
#endif

}  // namespace
}  // namespace tolvane
