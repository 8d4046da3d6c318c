/*
 * Looks up a uid in the system's user database and appends the name found, through
 * AppendShownBytes.
 */
#include "control/user_name.h"

#include <pwd.h>

#include <array>

#include "protocol/shown_bytes.h"

namespace tolvane {

bool AppendUserName(TextWriter& out, long long uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 1024> strings{};
    // An unknown uid makes getpwuid_r return 0 with `found` null, so both are tested; a negative
    // uid is refused before the cast.
    if (uid < 0 || getpwuid_r(static_cast<uid_t>(uid), &entry, strings.data(), strings.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr) {
        return false;
    }
    AppendShownBytes(out, found->pw_name);
    return true;
}

}  // namespace tolvane
