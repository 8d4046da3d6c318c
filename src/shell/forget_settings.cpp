#include "shell/forget_settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/shown_bytes.h"
#include "protocol/text_writer.h"
#include "relay/forget_members.h"
#include "relay/time_span.h"

namespace tolvane {
namespace {

// `name`'s value into `milliseconds` (0 when unset), or -1 with its line
// added to `out`.
int ReadOne(const char* name, std::int64_t& milliseconds, TextWriter& out) {
    milliseconds = 0;
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return 0;
    }
    // A value is the environment's bytes: shown safe, and cut if long.
    const std::string_view text(value, strnlen(value, 256));
    const char* why = nullptr;
    std::int64_t read = 0;
    if (ReadTimeSpan(text, read, why) == 0) {
        if (read >= kLeastForgetMilliseconds && read <= kMostForgetMilliseconds) {
            milliseconds = read;
            return 0;
        }
        why = "from 10s to 3650d";
    }
    out.Append("tolvane-server: ");
    out.Append(name);
    out.Append("=");
    AppendShownBytes(out, text);
    out.Append(" cannot be used; it must be ");
    out.Append(why);
    out.Append("\n");
    return -1;
}

}  // namespace

int ReadForgetSettings(char* problems, std::size_t capacity) {
    TextWriter out{problems, capacity - 1};
    const int unreachable = ReadOne("TOLVANE_FORGET_UNREACHABLE", Forgetting.unreachable, out);
    const int silent = ReadOne("TOLVANE_FORGET_SILENT", Forgetting.silent, out);
    problems[out.length] = '\0';
    return unreachable == 0 && silent == 0 ? 0 : -1;
}

}  // namespace tolvane
