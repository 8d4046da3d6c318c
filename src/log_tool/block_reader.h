// Reads the server's log back into its blocks: a heading line and the
// datagram's text, or a line that stands alone (an error, a banner, the
// service's start line). Lines come in one at a time, from any source, with
// or without the log writer's stamp; a block is handed on once the line
// after it shows where it ends. Memory is this record and nothing more,
// whatever the input.
//
// In the service's log every line of a received text carries a mark
// (log/received_text.h), and a received block whose first line has it takes
// marked lines only: a datagram cannot write a line of the server's there.
// A console log has no marks; in it a datagram's text runs to the next line
// that reads as the server's, which the datagram itself may have written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/ipv4_address.h"

namespace tolvane {

enum class BlockKind : std::uint8_t {
    Received,   // "<< received from ADDRESS", then the text
    Sent,       // ">> send to ADDRESS", then the text
    Error,      // one of the server's error lines
    Banner,     // the first line of every start
    StartLine,  // the service's line after the banner
    // Over its source's rate limit, neither carried out nor relayed: the
    // first of a run logged whole ("<< limited from ADDRESS", then the
    // text), the rest counted in a line a second ("** limited from
    // ADDRESS: ...", the line itself).
    Limited,
    LimitedCount,
    Forget,     // "** forgotten: ADDRESS (WHY)": a member forgotten by the settings
};

// The longest text a block can hold: a received datagram's 256 bytes (a
// sent one has at most 255). A longer run of lines is no block of ours.
inline constexpr std::size_t kMaxBlockText = 256;
// Longer lines than this cannot be the server's: passed over whole.
inline constexpr std::size_t kMaxLogLine = 1024;

struct LogBlock {
    BlockKind kind = BlockKind::Received;
    std::array<char, 25> stamp{};  // the first line's label, "@" and 24 digits
    bool stamped = false;
    bool torn = false;  // the input ended, or a file ended, within its last line
    // A received text whose lines the service marked (kTextLineMark): no
    // line without the mark is part of it.
    bool marked = false;
    Ipv4Address address = 0;
    std::uint64_t line = 0;  // where it begins, counted from 1 in its source
    std::array<char, kMaxBlockText> text{};  // the datagram's text, or the line itself
    std::size_t length = 0;
    std::size_t lines = 0;  // text lines taken after the heading

    [[nodiscard]] std::string_view Text() const { return {text.data(), length}; }
    [[nodiscard]] std::string_view Stamp() const { return stamped ? std::string_view(stamp.data(), stamp.size()) : ""; }
};

using BlockSink = void (*)(const LogBlock& block, void* context);

struct BlockReader {
    BlockSink sink = nullptr;
    void* context = nullptr;
    LogBlock open;
    bool hasOpen = false;
    std::uint64_t lineNumber = 0;  // in the current source
    std::uint64_t linesFed = 0;    // in all
    // What the current source held that is no line of the server's log.
    std::uint64_t ownLines = 0;
    std::uint64_t foreignLines = 0;
    // Those before its first line of the server's: in the oldest file of a
    // folder, the end of a block whose start was rotated away.
    std::uint64_t leadingForeignLines = 0;
    std::uint64_t firstForeignLine = 0;  // the first one after a line of ours
    // Lines that would be headings of ours but for a CR before their line
    // feed: a log converted to CR LF.
    std::uint64_t crlfLines = 0;
    // A line cut by the end of the buffer it came in, and one too long.
    std::array<char, kMaxLogLine> partial{};
    std::size_t partialLength = 0;
    bool overlong = false;
};

// Why a forget line says a member was forgotten, and its address.
enum class ForgetWhy : std::uint8_t { None, Unreachable, Silent };
ForgetWhy ReadForgetLine(std::string_view line, Ipv4Address& address);

// One whole line, its line feed taken off. `torn` is for a last line that
// had none: it is never taken for a heading, whose address it may have cut.
void FeedLine(BlockReader& reader, std::string_view line, bool torn);

// Bytes as they come from a file or a pipe, lines split across calls.
void FeedBytes(BlockReader& reader, const char* bytes, std::size_t count);

// The current source ends: a line still open is torn, and so is the block
// it belongs to, which ends with it. Otherwise the open block stays open,
// since the next file of the folder carries on where this one ended.
void EndSource(BlockReader& reader);

// Nothing more is coming: hands on the open block.
void FinishBlocks(BlockReader& reader);

}  // namespace tolvane
