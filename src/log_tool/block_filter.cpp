#include "log_tool/block_filter.h"

#include <cstring>

#include "log_tool/tai_stamp.h"

namespace tolvane {

int BlockTime(const LogBlock& block, std::int64_t& nanoseconds) {
    if (!block.stamped) {
        return -1;
    }
    return StampNanoseconds(block.Stamp(), nanoseconds);
}

unsigned KindOf(const LogBlock& block) {
    switch (block.kind) {
    case BlockKind::Received:
        return kReceivedKind;
    case BlockKind::Sent:
        return kSentKind;
    case BlockKind::Error:
        return kErrorsKind;
    case BlockKind::Banner:
    case BlockKind::StartLine:
        return kStartsKind;
    case BlockKind::Limited:
    case BlockKind::LimitedCount:
        return kLimitedKind;
    case BlockKind::Forget:
        return kForgetsKind;
    }
    return 0;
}

namespace {

// Most blocks of a long log are ruled out here: the first byte of the name
// is looked for (memchr is quick), and the rest compared where it is.
bool HoldsName(std::string_view name, std::string_view text) {
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (static_cast<std::size_t>(end - at) >= name.size()) {
        const auto* first = static_cast<const char*>(std::memchr(at, name[0], static_cast<std::size_t>(end - at) - name.size() + 1));
        if (first == nullptr) {
            return false;
        }
        if (std::memcmp(first, name.data(), name.size()) == 0) {
            return true;
        }
        at = first + 1;
    }
    return false;
}

}  // namespace

bool Matches(const BlockFilter& filter, const LogBlock& block, BlockMeaning& meaning, bool& parsed) {
    parsed = false;
    if ((KindOf(block) & filter.kinds) == 0) {
        return false;
    }
    const bool datagram =
        block.kind == BlockKind::Received || block.kind == BlockKind::Sent || block.kind == BlockKind::Limited;
    // The cheap tests first: a name that is nowhere in the text cannot be its
    // From, and most blocks of a long log fail there.
    if (filter.hasName) {
        const std::string_view text = block.Text();
        if (!datagram || filter.name.empty() || !HoldsName(filter.name, text)) {
            return false;
        }
    }
    if (filter.hasAddress && block.address != filter.address) {
        // Or a notice about that address, sent to another member.
        if (block.kind != BlockKind::Sent) {
            return false;
        }
        const AddressText shown = FormatAddress(filter.address);
        const std::string_view text = block.Text();
        if (memmem(text.data(), text.size(), shown.bytes.data(), shown.length) == nullptr) {
            return false;
        }
        ReadMeaning(block, meaning);
        parsed = true;
        Ipv4Address subject = 0;
        if (ReadDottedAddress(meaning.fromAddress, subject) != 0 || subject != filter.address) {
            return false;
        }
    }
    if (filter.hasSince || filter.hasUntil) {
        std::int64_t at = 0;
        if (BlockTime(block, at) != 0 || (filter.hasSince && at < filter.since) ||
            (filter.hasUntil && at > filter.until)) {
            return false;
        }
    }
    if (filter.hasName) {
        if (!parsed) {
            ReadMeaning(block, meaning);
            parsed = true;
        }
        if (meaning.says == Says::Invalid || meaning.name != filter.name) {
            return false;
        }
    }
    return true;
}

}  // namespace tolvane
