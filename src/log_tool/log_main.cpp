// tolvane-log: the server's log, one line per block, and who was on when.
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "log/program_output.h"
#include "log_tool/block_filter.h"
#include "log_tool/block_meaning.h"
#include "log_tool/block_output.h"
#include "log_tool/block_reader.h"
#include "log_tool/log_folder.h"
#include "log_tool/log_sources.h"
#include "log_tool/session_output.h"
#include "log_tool/sessions.h"
#include "log_tool/time_spec.h"
#include "log_tool/windows_log_folder.h"
#include "log_tool/welcome_blocks.h"
#include "protocol/notice_headers.h"
#include "protocol/shown_bytes.h"
#include "version.h"

namespace tolvane {
namespace {

// The exit statuses. 0 is also what --help and --version return, and in main it stands for "no
// error so far" until the count of shown lines decides between 0 and 1.
constexpr int kMatched = 0;
constexpr int kNoMatch = 1;
constexpr int kUsage = 2;
constexpr int kUnreadable = 3;

// What the command line asked for, filled by ReadOptions. An empty `files` means that the log
// folder is read instead.
struct Options {
    bool sessions = false;
    bool follow = false;
    bool json = false;
    std::string folder = kServiceLogFolder;
    std::vector<std::string> files;
    BlockFilter filter;
};

int Usage(const char* problem) {
    if (problem != nullptr) {
        (void)std::fprintf(stderr, "tolvane-log: %s\n", problem);
    }
    (void)std::fprintf(problem != nullptr ? stderr : stdout,
                       "Usage: tolvane-log [OPTIONS] [FILE...]\n"
                       "       tolvane-log sessions [OPTIONS] [FILE...]\n"
                       "Shows the Tolvane server's log one line per block, or (sessions) who was on\n"
                       "when. Reads the service's log folder unless given files (\"-\": standard input).\n"
                       "  -D, --directory FOLDER  the log folder (%s)\n"
                       "  -S, --since TIME        from TIME on: \"2026-12-24 22:00\", \"today\", \"-1h\"\n"
                       "  -U, --until TIME        up to TIME\n"
                       "  --address ADDRESS       to, from or about this IPv4 address\n"
                       "  --name NAME             announcements and notices of this name (\\xHH for a byte)\n"
                       "  --kind KINDS            received, sent, errors, starts, limited, forgets (comma-separated)\n"
                       "  -f, --follow            the last 10 blocks (or from --since), then keep reading\n"
                       "                          as the log grows, across rotations\n"
                       "  --json                  one JSON object per line\n"
                       "  --version               the release\n"
                       "Exit status: 0 something matched, 1 nothing did, 2 usage, 3 the log cannot be read.\n",
                       kServiceLogFolder);
    return problem != nullptr ? kUsage : kMatched;
}

// The wall clock in nanoseconds since 1970. The seconds are widened to 64 bits before they are
// multiplied, since the product would not fit in 32.
std::int64_t NowNanoseconds() {
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Reads one --since or --until value into `out`, measured from the moment of the call, and prints
// the reason itself on failure, so the caller has just the exit status to return. `option` is the
// spelling the user typed, short or long.
int ReadTimeOption(std::string_view option, std::string_view value, std::int64_t& out) {
    const char* why = nullptr;
    if (ReadTimeSpec(value, NowNanoseconds(), out, why) != 0) {
        (void)std::fprintf(stderr, "tolvane-log: %.*s %s: %s\n", static_cast<int>(option.size()), option.data(),
                           ShownBytes(value).c_str(), why);
        return -1;
    }
    return 0;
}

int ReadKinds(std::string_view list, unsigned& kinds) {
    kinds = 0;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view word = list.substr(0, comma);
        if (word == "received") {
            kinds |= kReceivedKind;
        } else if (word == "sent") {
            kinds |= kSentKind;
        } else if (word == "errors") {
            kinds |= kErrorsKind;
        } else if (word == "starts") {
            kinds |= kStartsKind;
        } else if (word == "limited") {
            kinds |= kLimitedKind;
        } else if (word == "forgets") {
            kinds |= kForgetsKind;
        } else {
            return -1;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return kinds != 0 ? 0 : -1;
}

// Ends the reading of the options: the program exits with `code`.
int End(int& status, int code) {
    status = code;
    return -1;
}

// 0 to go on, or -1 when the program ends at once with `status`.
int ReadOptions(int argc, char** argv, Options& options, int& status) {
    int i = 1;
    if (argc > 1 && std::string_view(argv[1]) == "sessions") {
        options.sessions = true;
        i = 2;
    }
    bool kindsGiven = false;
    for (; i < argc; ++i) {
        const std::string_view word = argv[i];
        const bool hasValue = i + 1 < argc;
        auto value = [&]() -> std::string_view { return argv[++i]; };
        if (word == "-h" || word == "--help") {
            return End(status, Usage(nullptr));
        }
        if (word == "--version") {
            (void)std::printf("tolvane-log %s\n", kReleaseVersion);
            return End(status, kMatched);
        }
        if (word == "-f" || word == "--follow") {
#ifdef _WIN32
            // A file held open here could not be renamed by the service's
            // rotation, which would wait for this program to end.
            return End(status,
                       Usage("--follow is not available on Windows: Get-Content -Wait follows server.log"));
#endif
            options.follow = true;
        } else if (word == "--json") {
            options.json = true;
        } else if ((word == "-D" || word == "--directory") && hasValue) {
            options.folder = value();
        } else if ((word == "-S" || word == "--since") && hasValue) {
            if (ReadTimeOption(word, value(), options.filter.since) != 0) {
                return End(status, kUsage);
            }
            options.filter.hasSince = true;
        } else if ((word == "-U" || word == "--until") && hasValue) {
            if (ReadTimeOption(word, value(), options.filter.until) != 0) {
                return End(status, kUsage);
            }
            options.filter.hasUntil = true;
        } else if (word == "--address" && hasValue) {
            const std::string_view text = value();
            if (ReadDottedAddress(text, options.filter.address) != 0) {
                (void)std::fprintf(stderr, "tolvane-log: --address %s: not an IPv4 address such as 192.0.2.20\n",
                                   ShownBytes(text).c_str());
                return End(status, kUsage);
            }
            options.filter.hasAddress = true;
        } else if (word == "--name" && hasValue) {
            const std::string_view text = value();
            if (!UnshowBytes(text, options.filter.name) || options.filter.name.empty() ||
                options.filter.name.size() > kMaxValueLength) {
                (void)std::fprintf(stderr,
                                   "tolvane-log: --name %s: not a name (1 to %zu bytes; \\xHH for a byte, \\\\ for a backslash)\n",
                                   ShownBytes(text).c_str(), kMaxValueLength);
                return End(status, kUsage);
            }
            options.filter.hasName = true;
        } else if (word == "--kind" && hasValue) {
            if (ReadKinds(value(), options.filter.kinds) != 0) {
                return End(status, Usage("--kind takes received, sent, errors, starts, limited or forgets, comma-separated"));
            }
            kindsGiven = true;
        } else if (word == "-" || (!word.empty() && word[0] != '-')) {
            options.files.emplace_back(word);
        } else {
            const std::string problem = "unknown option or missing value: " + ShownBytes(word);
            return End(status, Usage(problem.c_str()));
        }
    }
    if (options.filter.hasSince && options.filter.hasUntil && options.filter.since > options.filter.until) {
        return End(status, Usage("--since is later than --until"));
    }
    if (options.sessions && (options.follow || kindsGiven)) {
        return End(status, Usage("sessions takes neither --follow nor --kind"));
    }
    return 0;
}

// Everything shown goes through one buffer, written out when it is large.
constexpr std::size_t kOutputChunk = std::size_t{64} * 1024;
// Shared by ShowMatching and ShowSession, which append whole lines, and emptied by WriteOut.
std::string out;

void WriteOut() {
    if (!out.empty()) {
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
            OutputFailed(errno);
        }
        out.clear();
    }
}

struct Run {
    const Options* options = nullptr;
    std::uint64_t shown = 0;
    BlockMeaning meaning;
    WelcomeBlocks welcome;
};
Run run;

// --follow without --since begins near the end, as `journalctl -f` does:
// the last few blocks that match, then what comes. Those are kept here
// until the reading has caught up, the older ones given up as newer come.
constexpr std::size_t kTailBlocks = 10;
struct Tail {
    bool on = false;
    std::array<std::string, kTailBlocks> lines;
    std::size_t next = 0;
    std::size_t count = 0;
};
Tail tail;

void ShowMatching(const LogBlock& block, void* /*context*/) {
    SeeForWelcome(run.welcome, block);
    bool parsed = false;
    if (!Matches(run.options->filter, block, run.meaning, parsed)) {
        return;
    }
    if (!parsed) {
        ReadMeaning(block, run.meaning);
        parsed = true;
    }
    run.meaning.welcome = IsWelcome(run.welcome, block, run.meaning);
    ++run.shown;
    if (tail.on) {
        std::string& line = tail.lines[tail.next];
        line.clear();
        AppendBlockLine(line, block, run.meaning, parsed, run.options->json);
        tail.next = (tail.next + 1) % kTailBlocks;
        ++tail.count;
        return;
    }
    AppendBlockLine(out, block, run.meaning, parsed, run.options->json);
    if (out.size() >= kOutputChunk) {
        WriteOut();
    }
}

void EndTail() {
    const std::size_t kept = std::min(tail.count, kTailBlocks);
    for (std::size_t i = 0; i < kept; ++i) {
        out += tail.lines[(tail.next + kTailBlocks - kept + i) % kTailBlocks];
    }
    tail = Tail{};
}

void CountMatching(const LogBlock& block, void* context) {
    bool parsed = false;
    BlockMeaning meaning;
    if (Matches(run.options->filter, block, meaning, parsed)) {
        ++*static_cast<std::uint64_t*>(context);
    }
}

// How many blocks of one file match, read on its own.
std::uint64_t MatchingIn(const std::string& path) {
    static BlockReader counter;
    std::uint64_t count = 0;
    counter = BlockReader{};
    counter.sink = CountMatching;
    counter.context = &count;
    const int descriptor = OpenRegularFile(path, true);
    if (descriptor >= 0) {
        (void)Drain(counter, descriptor);
        close(descriptor);
    }
    EndSource(counter);
    FinishBlocks(counter);
    return count;
}

// Where a reading that begins near the end starts: "current" if it holds
// enough matching blocks, otherwise the newest closed file that, with those
// after it, does (of the newest few; the oldest of them if none).
void ChooseTailStart(FolderReading& folder) {
    constexpr std::size_t kTailFiles = 64;
    tail.on = true;
    std::vector<ClosedName> names;
    FolderCount count;
    ClosedFilter newest;
    newest.newest = true;
    if (ScanClosedFiles(folder.folder, newest, kTailFiles, names, count) != 0 || names.empty()) {
        return;
    }
    std::uint64_t found = MatchingIn(folder.folder + "/current");
    std::size_t from = names.size();
    while (found < kTailBlocks && from != 0) {
        --from;
        found += MatchingIn(folder.folder + "/" + std::string(names[from].data(), names[from].size()));
    }
    if (from == names.size()) {
        folder.filter.after = names.back();  // "current" alone
    } else if (from != 0 || names.size() == kTailFiles) {
        folder.filter.after = JustBefore(names[from]);
    }
}

void ShowSession(const Session& session, void* /*context*/) {
    if (!SessionMatches(run.options->filter, session)) {
        return;
    }
    ++run.shown;
    AppendSessionLine(out, session, run.options->json);
    if (out.size() >= kOutputChunk) {
        WriteOut();
    }
}

// Carries what is known of the sessions from one block to the next. Its sink is set in main before
// the first block arrives.
SessionTracker tracker;

// Blocks go in unfiltered: the options are applied to the resulting sessions, in ShowSession.
void TrackSessions(const LogBlock& block, void* /*context*/) { SeeBlock(tracker, block); }

// While following: a block is handed on once it is whole, or once nothing
// has come for a second, unless its last line is still coming. The writer may
// close a file in the middle of a block and write the rest into the next:
// handed on at the first pause, its rest would be lost. A sent block is
// whole with the empty line that ends every notice.
void ShowWhatCame(BlockReader& reader) {
    constexpr int kQuietLooks = 5;
    static std::uint64_t linesBefore = 0;
    static int quiet = 0;
    quiet = reader.linesFed == linesBefore ? quiet + 1 : 0;
    linesBefore = reader.linesFed;
    const bool whole = reader.hasOpen && reader.open.kind == BlockKind::Sent && reader.open.Text().ends_with("\r\n\r\n");
    if (reader.partialLength == 0 && !reader.overlong && (whole || quiet >= kQuietLooks)) {
        FinishBlocks(reader);
    }
    WriteOut();
    if (std::fflush(stdout) != 0) {
        OutputFailed(errno);
    }
}

// The files named on the command line, one after another, and with --follow
// the last of them as it grows. kMatched, or kUnreadable when one failed.
int ReadFiles(BlockReader& reader, const Options& options) {
    int status = kMatched;
    int followed = -1;
    tail.on = options.follow && !options.filter.hasSince;
    if (ReadSources(reader, options.files, options.follow ? &followed : nullptr) != 0) {
        status = kUnreadable;
    }
    if (tail.on) {
        FinishBlocks(reader);
        EndTail();
    }
    if (options.follow) {
        ShowWhatCame(reader);
        if (FollowSource(reader, options.files.back(), followed, ShowWhatCame) != 0) {
            status = kUnreadable;
        }
    }
    return status;
}

// The log folder, its closed files in order and then "current", and with
// --follow what comes after. kMatched, or kUnreadable when it cannot be read.
int ReadFolder(BlockReader& reader, const Options& options) {
    int status = kMatched;
    static FolderReading folder;
    folder.folder = options.folder;
    folder.filter.hasSince = options.filter.hasSince;
    folder.filter.since = options.filter.since;
    if (options.follow && !options.filter.hasSince) {
        ChooseTailStart(folder);
    }
    bool fatal = false;
    if (CatchUpFolder(reader, folder, fatal) != 0) {
        status = kUnreadable;
    }
    if (fatal) {
        return kUnreadable;
    }
    if (!folder.count.current && folder.count.closed == 0) {
        const std::string shown = ShownBytes(options.folder);
        if (folder.count.others != 0) {
            (void)std::fprintf(stderr,
                               "tolvane-log: %s holds no file of the server's log (current, or @ and a TAI64N "
                               "label with .s or .u): is it the log folder?\n",
                               shown.c_str());
            return kUnreadable;
        }
        (void)std::fprintf(stderr, "tolvane-log: the log folder %s is empty: the server has logged nothing there yet%s\n",
                           shown.c_str(), options.follow ? "; waiting for its log" : "");
    }
    if (tail.on) {
        FinishBlocks(reader);
        EndTail();
    }
    if (options.follow) {
        ShowWhatCame(reader);
        if (FollowFolder(reader, folder, ShowWhatCame) != 0) {
            status = kUnreadable;
        }
    }
    if (EndFolder(reader, folder) != 0) {
        status = kUnreadable;
    }
    return status;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
    using namespace tolvane;
#ifdef _WIN32
    // Standard input is a log's bytes, as a file is.
    (void)_setmode(_fileno(stdin), _O_BINARY);
#endif
    CheckOutputAtExit("tolvane-log");
    static Options options;
    if (int status = 0; ReadOptions(argc, argv, options, status) != 0) {
        return status;
    }
    QuietParser();
    run.options = &options;
    static BlockReader reader;
    if (options.sessions) {
        tracker.sink = ShowSession;
        reader.sink = TrackSessions;
    } else {
        reader.sink = ShowMatching;
    }
    out.reserve(2 * kOutputChunk);
    // The Windows service's folder is read as its files.
    if (options.files.empty()) {
        (void)ListWindowsLogFolder(options.folder, options.files);
    }
    const int status = options.files.empty() ? ReadFolder(reader, options) : ReadFiles(reader, options);
    FinishBlocks(reader);
    if (options.sessions) {
        FinishSessions(tracker);
    }
    WriteOut();
    if (std::fflush(stdout) != 0) {
        OutputFailed(errno);
    }
    if (status != kMatched) {
        return status;
    }
    return run.shown != 0 ? kMatched : kNoMatch;
}
