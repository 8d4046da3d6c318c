// The check of a kept state image, and taking one over.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/packet_id_counter.h"
#include "relay/client_table.h"
#include "scripted_platform.h"
#include "service/state_image.h"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>

#include "service/shared_state.h"
#endif

namespace tolvane {
namespace {

using testing::Address;

// An image as a run of this build leaves it: two members, the counter at 4711.
std::vector<unsigned char> GoodImage() {
    const StateLayout layout = ThisBuildLayout();
    std::vector<unsigned char> image(layout.size, 0);
    const StateHeader header = ThisBuildHeader();
    std::memcpy(image.data(), &header, sizeof header);
    const std::uint16_t counter = 4711;
    std::memcpy(image.data() + layout.counterOffset, &counter, sizeof counter);
    ClientTableArray table{};
    table[0] = {Address(198, 18, 1, 5), {}, {}, 1000, true};
    std::memcpy(table[0].name.data(), "alice", 5);
    table[3] = {Address(198, 18, 2, 9), {}, {}, 2000, true};
    std::memcpy(table[3].note.data(), "lunch", 5);
    std::memcpy(table[3].name.data(), "bob", 3);
    // A slot freed earlier keeps its address: it takes no part in the check.
    table[5] = {Address(198, 18, 1, 5), {}, {}, 0, false};
    std::memcpy(image.data() + layout.tableOffset, table.data(), sizeof table);
    return image;
}

unsigned char* Slot(std::vector<unsigned char>& image, int slot) {
    return image.data() + ThisBuildLayout().tableOffset + static_cast<std::size_t>(slot) * sizeof(ClientSlot);
}

template <typename T>
void Put(std::vector<unsigned char>& image, std::size_t at, T value) {
    std::memcpy(image.data() + at, &value, sizeof value);
}

TEST(StateImageTest, AGoodImagePassesWithItsMembersAndCounter) {
    std::vector<unsigned char> image = GoodImage();
    ImageVerdict verdict;
    ASSERT_EQ(CheckStateImage(image.data(), image.size(), verdict), 0) << verdict.reason.data();
    EXPECT_EQ(verdict.members, 2);
    EXPECT_EQ(verdict.packetId, 4711);
}

TEST(StateImageTest, ATornJoinLeavesTheSlotFreeAndTheImageGood) {
    // Killed while a join wrote its slot: address and name half there, no
    // NUL yet, and the slot not yet marked in use.
    std::vector<unsigned char> image = GoodImage();
    unsigned char* slot = Slot(image, 7);
    Put(image, static_cast<std::size_t>(slot - image.data()), Address(198, 18, 9, 9));
    std::memset(slot + offsetof(ClientSlot, name), 'x', sizeof(ClientSlot::name));
    ImageVerdict verdict;
    ASSERT_EQ(CheckStateImage(image.data(), image.size(), verdict), 0) << verdict.reason.data();
    EXPECT_EQ(verdict.members, 2);
}

struct BadImage {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> spoil;
    const char* reason;  // a part of the line that says why
};

TEST(StateImageTest, EachBadImageIsRefusedWithItsReason) {
    const StateLayout layout = ThisBuildLayout();
    const std::vector<BadImage> cases = {
        {"no header at all (a file made but never written)",
         [](auto& image) { std::memset(image.data(), 0, sizeof(StateHeader)); }, "mark"},
        {"another program's file", [](auto& image) { image[0] = 'X'; }, "mark"},
        {"a later layout", [](auto& image) { Put(image, offsetof(StateHeader, version), std::uint32_t{3}); },
         "version 3"},
        {"the layout before notes and times",
         [](auto& image) { Put(image, offsetof(StateHeader, version), std::uint32_t{1}); }, "version 1"},
        {"an earlier layout", [](auto& image) { Put(image, offsetof(StateHeader, version), std::uint32_t{0}); },
         "version 0"},
        {"a header that claims another size",
         [&](auto& image) { Put(image, offsetof(StateHeader, size), std::uint64_t{layout.size + 4096}); }, "bytes"},
        {"fewer slots", [](auto& image) { Put(image, offsetof(StateHeader, slotCount), std::uint32_t{254}); },
         "254 slots"},
        {"slots of another size", [](auto& image) { Put(image, offsetof(StateHeader, slotSize), std::uint32_t{72}); },
         "of 72"},
        {"the table elsewhere",
         [&](auto& image) { Put(image, offsetof(StateHeader, tableOffset), std::uint64_t{layout.tableOffset + 8}); },
         "where"},
        {"an in-use flag of 2", [](auto& image) { Slot(image, 9)[offsetof(ClientSlot, inUse)] = 2; }, "slot 9"},
        {"an in-use flag of 255", [](auto& image) { Slot(image, 254)[offsetof(ClientSlot, inUse)] = 255; },
         "slot 254"},
        {"a member's name without its NUL",
         [](auto& image) { std::memset(Slot(image, 3) + offsetof(ClientSlot, name), 'b', sizeof(ClientSlot::name)); },
         "name in slot 3"},
        {"a member's note without its NUL",
         [](auto& image) { std::memset(Slot(image, 0) + offsetof(ClientSlot, note), 'n', sizeof(ClientSlot::note)); },
         "note in slot 0"},
        {"one address in two slots in use",
         [](auto& image) { Slot(image, 5)[offsetof(ClientSlot, inUse)] = 1; }, "slots 0 and 5"},
    };
    for (const BadImage& bad : cases) {
        std::vector<unsigned char> image = GoodImage();
        bad.spoil(image);
        ImageVerdict verdict;
        EXPECT_EQ(CheckStateImage(image.data(), image.size(), verdict), -1) << bad.what;
        EXPECT_NE(std::string(verdict.reason.data()).find(bad.reason), std::string::npos)
            << bad.what << ": " << verdict.reason.data();
    }
    // Too short to read, and cut short: refused before any slot is read.
    std::vector<unsigned char> image = GoodImage();
    ImageVerdict verdict;
    EXPECT_EQ(CheckStateImage(image.data(), sizeof(StateHeader) - 1, verdict), -1);
    EXPECT_EQ(CheckStateImage(image.data(), image.size() - 4096, verdict), -1);
}

#ifdef __linux__
int MemoryFile(const std::vector<unsigned char>& image) {
    const int descriptor = memfd_create("test-state", MFD_CLOEXEC);
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(write(descriptor, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    return descriptor;
}

TEST(SharedStateTest, AGoodImageBecomesTheTableAndEveryChangeGoesIntoIt) {
    testing::ResetState();
    const int descriptor = MemoryFile(GoodImage());
    ImageVerdict verdict;
    ASSERT_EQ(AdoptSharedState(descriptor, verdict), 0) << verdict.reason.data();
    EXPECT_EQ(PacketIdCounter, 4711);
    EXPECT_EQ(FindClient(Address(198, 18, 2, 9)), 3);
    EXPECT_EQ(ClientTable[3].Name(), "bob");
    EXPECT_EQ(ClientTable[3].Note(), "lunch");
    EXPECT_EQ(ClientTable[3].heardAt, 2000);

    // A change in memory is a change in the file, with no write of its own.
    ASSERT_EQ(AddClient(Address(198, 18, 3, 7), "carol"), 1);
    ++PacketIdCounter;
    std::vector<unsigned char> file(ThisBuildLayout().size);
    ASSERT_EQ(pread(descriptor, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
    ASSERT_EQ(CheckStateImage(file.data(), file.size(), verdict), 0) << verdict.reason.data();
    EXPECT_EQ(verdict.members, 3);
    EXPECT_EQ(verdict.packetId, 4712);
    close(descriptor);
    testing::ResetState();
}

TEST(SharedStateTest, ARefusedImageLeavesTheTableAsItWas) {
    testing::ResetState();
    ASSERT_EQ(AddClient(Address(198, 18, 0, 2), "here"), 0);
    std::vector<unsigned char> image = GoodImage();
    Put(image, offsetof(StateHeader, version), std::uint32_t{7});
    const int descriptor = MemoryFile(image);
    ImageVerdict verdict;
    EXPECT_EQ(AdoptSharedState(descriptor, verdict), -1);
    EXPECT_EQ(FindClient(Address(198, 18, 0, 2)), 0);
    EXPECT_EQ(FindClient(Address(198, 18, 2, 9)), -1);
    EXPECT_EQ(PacketIdCounter, 0);
    close(descriptor);

    // A file of another size is refused before it is read.
    const int small = MemoryFile(std::vector<unsigned char>(4096, 0));
    EXPECT_EQ(AdoptSharedState(small, verdict), -1);
    EXPECT_NE(std::string(verdict.reason.data()).find("4096 bytes"), std::string::npos) << verdict.reason.data();
    close(small);
    testing::ResetState();
}

TEST(SharedStateTest, ANewFileStartsEmptyWithAGoodHeader) {
    testing::ResetState();
    const int descriptor = CreateSharedState();
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(AddClient(Address(198, 18, 1, 1), "first"), 0);
    std::vector<unsigned char> file(ThisBuildLayout().size);
    ASSERT_EQ(pread(descriptor, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
    ImageVerdict verdict;
    ASSERT_EQ(CheckStateImage(file.data(), file.size(), verdict), 0) << verdict.reason.data();
    EXPECT_EQ(verdict.members, 1);
    // Its size is sealed: no one can shrink it under the mapping.
    EXPECT_NE(ftruncate(descriptor, 0), 0);
    close(descriptor);
    testing::ResetState();
}
#endif

}  // namespace
}  // namespace tolvane
