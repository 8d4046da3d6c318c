#include "shell/forget_settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/shown_bytes.h"
#include "protocol/text_writer.h"
#include "relay/forget_members.h"
#include "relay/time_span.h"

namespace tolvane {
namespace {

// `name`'s value into `milliseconds` (0 when unset), or -1 after its line.
int ReadOne(const char* name, std::int64_t& milliseconds) {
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
    char line[1200];
    TextWriter out{line, sizeof line - 1};
    out.Append("tolvane-server: ");
    out.Append(name);
    out.Append("=");
    AppendShownBytes(out, text);
    out.Append(" cannot be used; it must be ");
    out.Append(why);
    line[out.length] = '\0';
    (void)std::fprintf(stderr, "%s\n", line);
    return -1;
}

}  // namespace

int ReadForgetSettings() {
    const int unreachable = ReadOne("TOLVANE_FORGET_UNREACHABLE", Forgetting.unreachable);
    const int silent = ReadOne("TOLVANE_FORGET_SILENT", Forgetting.silent);
    return unreachable == 0 && silent == 0 ? 0 : -1;
}

}  // namespace tolvane
