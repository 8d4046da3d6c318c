#include "log_tool/block_reader.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "log/log_words.h"
#include "log/received_text.h"
#include "log_tool/tai_stamp.h"
#include "net/allow_list.h"
#include "relay/forget_members.h"
#include "service/start_line.h"

namespace tolvane {
namespace {

constexpr std::array<std::string_view, 4> kErrorLines = {kInvalidHeaderLine, kCapacityOverLine, kBindErrorLine,
                                                        kSetsockoptErrorLine};

// The second byte first: most lines a test is tried on differ there
// ("TOLVANE/1.0" against the banner's "Tolvane").
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && (prefix.size() < 2 || text[1] == prefix[1]) &&
           std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

ForgetWhy ReadForgetLine(std::string_view line, Ipv4Address& address) {
    if (!StartsWith(line, kForgottenLinePrefix)) {
        return ForgetWhy::None;
    }
    line.remove_prefix(kForgottenLinePrefix.size());
    ForgetWhy why = ForgetWhy::None;
    if (line.ends_with(kForgottenUnreachable)) {
        why = ForgetWhy::Unreachable;
        line.remove_suffix(kForgottenUnreachable.size());
    } else if (line.ends_with(kForgottenSilent)) {
        why = ForgetWhy::Silent;
        line.remove_suffix(kForgottenSilent.size());
    }
    return why != ForgetWhy::None && ReadDottedAddress(line, address) == 0 ? why : ForgetWhy::None;
}

namespace {

void CountForeign(BlockReader& reader) {
    if (reader.ownLines == 0) {
        ++reader.leadingForeignLines;
    } else if (reader.foreignLines == reader.leadingForeignLines) {
        reader.firstForeignLine = reader.lineNumber;
    }
    ++reader.foreignLines;
}

void Hand(BlockReader& reader) {
    if (reader.hasOpen) {
        reader.hasOpen = false;
        reader.sink(reader.open, reader.context);
    }
}

void Begin(BlockReader& reader, BlockKind kind, std::string_view stamp, std::string_view text, Ipv4Address address) {
    Hand(reader);
    LogBlock& block = reader.open;
    block.kind = kind;
    block.stamped = !stamp.empty();
    if (block.stamped) {
        std::memcpy(block.stamp.data(), stamp.data(), block.stamp.size());
    }
    block.torn = false;
    block.marked = false;
    block.address = address;
    block.line = reader.lineNumber;
    block.length = std::min(text.size(), block.text.size());
    if (block.length != 0) {
        std::memcpy(block.text.data(), text.data(), block.length);
    }
    block.lines = 0;
    reader.hasOpen = true;
    ++reader.ownLines;
}

// A line that is neither a heading nor a line of its own: more of the open
// block's text while it has room, otherwise no line of ours.
void TakeText(BlockReader& reader, std::string_view body, bool torn) {
    LogBlock& block = reader.open;
    // A held-back datagram's text is logged as a received one's is, marked
    // under the service.
    const bool receivedText = block.kind == BlockKind::Received || block.kind == BlockKind::Limited;
    bool takes = reader.hasOpen && (receivedText || block.kind == BlockKind::Sent);
    if (takes && receivedText && (block.marked || block.lines == 0)) {
        // The first line says whether the text's lines are marked; once they
        // are, a line without the mark is none of the text's.
        const bool hasMark = body.starts_with(kTextLineMark);
        if (hasMark) {
            body.remove_prefix(kTextLineMark.size());
            block.marked = true;
        }
        takes = hasMark || !block.marked;
    }
    if (takes) {
        const std::size_t separator = block.lines == 0 ? 0 : 1;
        const std::size_t limit = block.kind == BlockKind::Sent ? kMaxBlockText - 1 : kMaxBlockText;
        if (block.length + separator + body.size() <= limit) {
            if (separator != 0) {
                block.text[block.length++] = '\n';
            }
            if (!body.empty()) {
                std::memcpy(block.text.data() + block.length, body.data(), body.size());
            }
            block.length += body.size();
            ++block.lines;
            if (torn) {
                // Cut where its source ended: whatever the next source
                // begins with is no more of it.
                block.torn = true;
                Hand(reader);
            }
            return;
        }
    }
    Hand(reader);
    CountForeign(reader);
}

}  // namespace

namespace {

// The first bytes of the lines that begin a block: a datagram's lines begin
// with other bytes, and pass by this one test.
constexpr std::array<bool, 256> kMayStandAlone = [] {
    std::array<bool, 256> table{};
    for (const char c : {'<', '>', 'T', '*', 'i', 'b', 's'}) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

// What follows `prefix`, which `text` begins with.
std::string_view Rest(std::string_view text, std::string_view prefix) {
    return {text.data() + prefix.size(), text.size() - prefix.size()};
}

// A heading's address with a CR after it: the line of a log converted to CR LF.
void CountCrlf(BlockReader& reader, std::string_view address) {
    Ipv4Address ignored = 0;
    if (!address.empty() && address.back() == '\r' &&
        ReadDottedAddress(address.substr(0, address.size() - 1), ignored) == 0) {
        ++reader.crlfLines;
    }
}

// Every line of the input comes through here: kept inline in the loop that
// splits a buffer into lines, where a call for each would cost a tenth of
// the scan.
[[gnu::always_inline]] inline void TakeLine(BlockReader& reader, std::string_view line, bool torn) {
    ++reader.lineNumber;
    ++reader.linesFed;
    std::string_view stamp;
    std::string_view body;
    (void)SplitStamp(line, stamp, body);
    if (!torn && !body.empty() && kMayStandAlone[static_cast<unsigned char>(body[0])]) {
        Ipv4Address address = 0;
        switch (body[0]) {
        case '<':
            if (StartsWith(body, kReceivedHeading)) {
                if (ReadDottedAddress(Rest(body, kReceivedHeading), address) == 0) {
                    Begin(reader, BlockKind::Received, stamp, {}, address);
                    return;
                }
                CountCrlf(reader, Rest(body, kReceivedHeading));
            }
            if (StartsWith(body, kLimitedHeading) && ReadDottedAddress(Rest(body, kLimitedHeading), address) == 0) {
                Begin(reader, BlockKind::Limited, stamp, {}, address);
                return;
            }
            break;
        case '>':
            if (StartsWith(body, kSentHeading)) {
                if (ReadDottedAddress(Rest(body, kSentHeading), address) == 0) {
                    Begin(reader, BlockKind::Sent, stamp, {}, address);
                    return;
                }
                CountCrlf(reader, Rest(body, kSentHeading));
            }
            break;
        case 'T':
            if (StartsWith(body, kBannerPrefix)) {
                Begin(reader, BlockKind::Banner, stamp, body, 0);
                Hand(reader);
                return;
            }
            break;
        case '*':
            if (StartsWith(body, kStartLinePrefix)) {
                Begin(reader, BlockKind::StartLine, stamp, body, 0);
                Hand(reader);
                return;
            }
            if (StartsWith(body, kForgottenLinePrefix) && ReadForgetLine(body, address) != ForgetWhy::None) {
                Begin(reader, BlockKind::Forget, stamp, body, address);
                Hand(reader);
                return;
            }
            if (StartsWith(body, kLimitedCountPrefix)) {
                const std::string_view rest = Rest(body, kLimitedCountPrefix);
                const std::size_t colon = rest.find(": ");
                if (colon != std::string_view::npos && ReadDottedAddress(rest.substr(0, colon), address) == 0) {
                    Begin(reader, BlockKind::LimitedCount, stamp, body, address);
                    Hand(reader);
                    return;
                }
            }
            // A datagram refused for its source: a line of its own, like an error's.
            if (StartsWith(body, kNotAllowedLinePrefix)) {
                Begin(reader, BlockKind::Error, stamp, body, 0);
                Hand(reader);
                return;
            }
            [[fallthrough]];
        case 'i':
        case 'b':
        case 's':
            for (const std::string_view error : kErrorLines) {
                if (body == error) {
                    Begin(reader, BlockKind::Error, stamp, body, 0);
                    Hand(reader);
                    return;
                }
            }
            break;
        default:
            break;
        }
    }
    // A cut heading may have lost digits of its address, and a cut line of
    // its own is no longer one: neither is taken as part of the block before.
    if (torn && (StartsWith(body, "<< ") || StartsWith(body, ">> ") || StartsWith(body, "** ") ||
                 StartsWith(body, kBannerPrefix))) {
        Hand(reader);
        CountForeign(reader);
        return;
    }
    TakeText(reader, body, torn);
}

// The next line feed in [at, end), or null. Lines of the log are short, and
// a call of memchr for each costs more than the line: eight bytes are
// looked at together, a byte's top bit set exactly where it is a line feed.
const char* NextLineFeed(const char* at, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
        constexpr std::uint64_t kFeeds = 0x0a0a0a0a0a0a0a0a;
        while (end - at >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, at, sizeof word);
            const std::uint64_t x = word ^ kFeeds;
            const std::uint64_t feeds = ~(((x & kLow7) + kLow7) | x | kLow7);
            if (feeds != 0) {
                return at + std::countr_zero(feeds) / 8;
            }
            at += 8;
        }
    }
    return static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
}

}  // namespace

void FeedLine(BlockReader& reader, std::string_view line, bool torn) { TakeLine(reader, line, torn); }

void FeedBytes(BlockReader& reader, const char* bytes, std::size_t count) {
    const char* at = bytes;
    const char* const end = bytes + count;
    while (at < end) {
        const char* feed = NextLineFeed(at, end);
        const char* lineEnd = feed != nullptr ? feed : end;
        const auto size = static_cast<std::size_t>(lineEnd - at);
        if (reader.overlong || reader.partialLength + size > reader.partial.size()) {
            // Too long for the server's: passed over to its end, as one line.
            reader.overlong = true;
            reader.partialLength = 0;
        } else if (feed != nullptr && reader.partialLength == 0) {
            TakeLine(reader, std::string_view(at, size), false);
        } else {
            std::memcpy(reader.partial.data() + reader.partialLength, at, size);
            reader.partialLength += size;
            if (feed != nullptr) {
                TakeLine(reader, std::string_view(reader.partial.data(), reader.partialLength), false);
                reader.partialLength = 0;
            }
        }
        if (feed != nullptr && reader.overlong) {
            reader.overlong = false;
            ++reader.lineNumber;
            ++reader.linesFed;
            Hand(reader);
            CountForeign(reader);
        }
        at = feed != nullptr ? feed + 1 : end;
    }
}

void EndSource(BlockReader& reader) {
    if (reader.overlong) {
        reader.overlong = false;
        ++reader.lineNumber;
        Hand(reader);
        CountForeign(reader);
    } else if (reader.partialLength != 0) {
        FeedLine(reader, std::string_view(reader.partial.data(), reader.partialLength), true);
    }
    reader.partialLength = 0;
}

void FinishBlocks(BlockReader& reader) { Hand(reader); }

}  // namespace tolvane
