#include "shell/allow_setting.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "net/allow_list.h"
#include "protocol/shown_bytes.h"
#include "protocol/text_writer.h"

namespace tolvane {

int ReadAllowSetting() {
    const char* value = std::getenv("TOLVANE_ALLOW");
    if (value == nullptr) {
        return 0;
    }
    AllowProblem problem;
    const std::string_view text(value, std::strlen(value));
    if (ReadAllowList(text, ServerAllowList, problem) == 0) {
        return 0;
    }
    // The value may be long and hold any byte: shown byte-safe, cut to fit.
    char line[1024];
    TextWriter out{line, sizeof line - 1};
    out.Append("TOLVANE_ALLOW");
    if (problem.word.empty()) {
        out.Append(" ");
    } else {
        out.Append(": ");
        AppendShownBytes(out, problem.word);
        out.Append(" ");
    }
    out.Append(problem.why);
    line[out.overflowed ? 0 : out.length] = '\0';
    // After the banner, where both go to one place.
    LogFlush();
    (void)std::fprintf(stderr, "%s\n", out.overflowed ? "TOLVANE_ALLOW is refused" : line);
    return -1;
}

}  // namespace tolvane
