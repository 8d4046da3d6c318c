// tolvane-log: the server's log, one line per block, and who was on when.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "log_tool/block_filter.h"
#include "log_tool/block_meaning.h"
#include "log_tool/block_output.h"
#include "log_tool/block_reader.h"
#include "log_tool/log_sources.h"
#include "log_tool/sessions.h"
#include "log_tool/time_spec.h"
#include "log_tool/welcome_blocks.h"
#include "protocol/shown_bytes.h"
#include "version.h"

namespace tolvane {
namespace {

constexpr int kMatched = 0;
constexpr int kNoMatch = 1;
constexpr int kUsage = 2;
constexpr int kUnreadable = 3;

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
                       "  --kind KINDS            received, sent, errors, starts (comma-separated)\n"
                       "  -f, --follow            keep reading as the log grows, across rotations\n"
                       "  --json                  one JSON object per line\n"
                       "  --version               the release\n"
                       "Exit status: 0 something matched, 1 nothing did, 2 usage, 3 the log cannot be read.\n",
                       kServiceLogFolder);
    return problem != nullptr ? kUsage : kMatched;
}

// The shown form of a name back to its bytes: "\\" and "\xHH" undone.
bool UnshowBytes(std::string_view shown, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            bytes += shown[i];
        } else if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (i + 3 < shown.size() && shown[i + 1] == 'x') {
            unsigned value = 0;
            for (std::size_t k = i + 2; k < i + 4; ++k) {
                const char c = shown[k];
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
                if (digit < 0) {
                    return false;
                }
                value = value * 16 + static_cast<unsigned>(digit);
            }
            bytes += static_cast<char>(value);
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

std::int64_t NowNanoseconds() {
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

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
        } else if (word == "forgets") {
            kinds |= kForgetsKind;
        } else {
            return -1;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return kinds != 0 ? 0 : -1;
}

// Returns -1 to go on, or the exit status.
int ReadOptions(int argc, char** argv, Options& options) {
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
            return Usage(nullptr);
        }
        if (word == "--version") {
            (void)std::printf("tolvane-log %s\n", kReleaseVersion);
            return kMatched;
        }
        if (word == "-f" || word == "--follow") {
            options.follow = true;
        } else if (word == "--json") {
            options.json = true;
        } else if ((word == "-D" || word == "--directory") && hasValue) {
            options.folder = value();
        } else if ((word == "-S" || word == "--since") && hasValue) {
            if (ReadTimeOption(word, value(), options.filter.since) != 0) {
                return kUsage;
            }
            options.filter.hasSince = true;
        } else if ((word == "-U" || word == "--until") && hasValue) {
            if (ReadTimeOption(word, value(), options.filter.until) != 0) {
                return kUsage;
            }
            options.filter.hasUntil = true;
        } else if (word == "--address" && hasValue) {
            const std::string_view text = value();
            if (ReadDottedAddress(text, options.filter.address) != 0) {
                (void)std::fprintf(stderr, "tolvane-log: --address %s: not an IPv4 address such as 192.0.2.20\n",
                                   ShownBytes(text).c_str());
                return kUsage;
            }
            options.filter.hasAddress = true;
        } else if (word == "--name" && hasValue) {
            const std::string_view text = value();
            if (!UnshowBytes(text, options.filter.name) || options.filter.name.empty() ||
                options.filter.name.size() > 63) {
                (void)std::fprintf(stderr,
                                   "tolvane-log: --name %s: not a name (1 to 63 bytes; \\xHH for a byte, \\\\ for a backslash)\n",
                                   ShownBytes(text).c_str());
                return kUsage;
            }
            options.filter.hasName = true;
        } else if (word == "--kind" && hasValue) {
            if (ReadKinds(value(), options.filter.kinds) != 0) {
                return Usage("--kind takes received, sent, errors or starts, comma-separated");
            }
            kindsGiven = true;
        } else if (word == "-" || (!word.empty() && word[0] != '-')) {
            options.files.emplace_back(word);
        } else {
            const std::string problem = "unknown option or missing value: " + ShownBytes(word);
            return Usage(problem.c_str());
        }
    }
    if (options.filter.hasSince && options.filter.hasUntil && options.filter.since > options.filter.until) {
        return Usage("--since is later than --until");
    }
    if (options.sessions && (options.follow || kindsGiven)) {
        return Usage("sessions takes neither --follow nor --kind");
    }
    return -1;
}

// Everything shown goes through one buffer, written out when it is large.
constexpr std::size_t kOutputChunk = std::size_t{64} * 1024;
std::string out;

void WriteOut() {
    if (!out.empty()) {
        (void)std::fwrite(out.data(), 1, out.size(), stdout);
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
    AppendBlockLine(out, block, run.meaning, parsed, run.options->json);
    ++run.shown;
    if (out.size() >= kOutputChunk) {
        WriteOut();
    }
}

const char* EndWord(SessionEnd end) {
    switch (end) {
    case SessionEnd::Left:
        return "left";
    case SessionEnd::Forgotten:
        return "forgotten";
    case SessionEnd::ForgottenUnreachable:
        return "forgotten (unreachable)";
    case SessionEnd::ForgottenSilent:
        return "forgotten (silent)";
    case SessionEnd::Down:
        return "down";
    case SessionEnd::StillOn:
        break;
    }
    return "on";
}

void AppendDuration(std::string& text, std::int64_t nanoseconds) {
    const long long seconds = nanoseconds / 1'000'000'000;
    char shown[48];
    if (seconds >= 86400) {
        (void)std::snprintf(shown, sizeof shown, "%lldd %lld:%02lld:%02lld", seconds / 86400, seconds % 86400 / 3600,
                            seconds % 3600 / 60, seconds % 60);
    } else {
        (void)std::snprintf(shown, sizeof shown, "%lld:%02lld:%02lld", seconds / 3600, seconds % 3600 / 60,
                            seconds % 60);
    }
    text += shown;
}

void Pad(std::string& text, std::size_t from, std::size_t width) {
    if (text.size() - from < width) {
        text.append(width - (text.size() - from), ' ');
    }
}

void AppendJsonTime(std::string& text, bool known, std::int64_t at) {
    if (known) {
        text += '"';
        AppendUtcTime(text, at);
        text += '"';
    } else {
        text += "null";
    }
}

bool SessionMatches(const BlockFilter& filter, const Session& session) {
    if (filter.hasName && session.Name() != filter.name) {
        return false;
    }
    if (filter.hasAddress && session.address != filter.address) {
        return false;
    }
    // A session matches a span of time it overlaps; one of unknown times
    // cannot be placed in it.
    const bool open = session.end == SessionEnd::StillOn;
    if (filter.hasSince && !open && (!session.toKnown || session.to < filter.since)) {
        return false;
    }
    if (filter.hasUntil && (!session.fromKnown || session.from > filter.until)) {
        return false;
    }
    return true;
}

void ShowSession(const Session& session, void* /*context*/) {
    if (!SessionMatches(run.options->filter, session)) {
        return;
    }
    ++run.shown;
    const bool lasted = session.fromKnown && session.toKnown;
    if (run.options->json) {
        out += "{\"name\": ";
        AppendJsonString(out, session.Name());
        out += ", \"address\": \"";
        out += FormatAddress(session.address).View();
        out += "\", \"from\": ";
        AppendJsonTime(out, session.fromKnown, session.from);
        out += ", \"to\": ";
        AppendJsonTime(out, session.toKnown && session.end != SessionEnd::StillOn, session.to);
        out += ", \"seconds\": ";
        out += lasted ? std::to_string((session.to - session.from) / 1'000'000'000) : "null";
        out += ", \"end\": \"";
        out += EndWord(session.end);
        out += "\"}\n";
    } else {
        std::size_t column = out.size();
        out += session.nameLength != 0 ? ShownBytes(session.Name()) : "-";
        Pad(out, column, 16);
        out += ' ';
        column = out.size();
        out += FormatAddress(session.address).View();
        Pad(out, column, 15);
        out += "  ";
        column = out.size();
        if (session.fromKnown) {
            AppendLocalTime(out, session.from, false);
        } else {
            out += "before the log";
        }
        Pad(out, column, 19);
        out += " - ";
        column = out.size();
        if (session.end == SessionEnd::StillOn) {
            out += "still on";
        } else if (session.toKnown) {
            AppendLocalTime(out, session.to, false);
        } else {
            out += "?";
        }
        Pad(out, column, 19);
        if (lasted) {
            out += "  (";
            AppendDuration(out, session.to - session.from);
            out += ')';
        }
        if (session.end != SessionEnd::StillOn) {
            out += "  ";
            out += EndWord(session.end);
        }
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        out += '\n';
    }
    if (out.size() >= kOutputChunk) {
        WriteOut();
    }
}

SessionTracker tracker;

void TrackSessions(const LogBlock& block, void* /*context*/) { SeeBlock(tracker, block); }

// While following: a block is handed on once nothing has come for a moment,
// unless its last line is still coming.
void ShowWhatCame(BlockReader& reader) {
    if (reader.partialLength == 0 && !reader.overlong) {
        FinishBlocks(reader);
    }
    WriteOut();
    (void)std::fflush(stdout);
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
    using namespace tolvane;
    static Options options;
    if (const int status = ReadOptions(argc, argv, options); status >= 0) {
        return status;
    }
    QuietParser();
    run.options = &options;
    std::vector<std::string> sources = options.files;
    if (sources.empty() && ListLogFolder(options.folder, sources) != 0) {
        return kUnreadable;
    }
    static BlockReader reader;
    if (options.sessions) {
        tracker.sink = ShowSession;
        reader.sink = TrackSessions;
    } else {
        reader.sink = ShowMatching;
    }
    out.reserve(2 * kOutputChunk);
    int followed = -1;
    int status = ReadSources(reader, sources, options.files.empty(), options.follow ? &followed : nullptr) == 0
                     ? kMatched
                     : kUnreadable;
    if (options.follow && !sources.empty()) {
        ShowWhatCame(reader);
        if (FollowSource(reader, sources.back(), followed, ShowWhatCame) != 0) {
            status = kUnreadable;
        }
    }
    FinishBlocks(reader);
    if (options.sessions) {
        FinishSessions(tracker);
    }
    WriteOut();
    if (std::fflush(stdout) != 0) {
        return kUnreadable;
    }
    if (status != kMatched) {
        return status;
    }
    return run.shown != 0 ? kMatched : kNoMatch;
}
