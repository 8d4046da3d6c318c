// A check of something the code makes impossible, kept in every build,
// NDEBUG ones included: when it fails, the process says where on standard
// error and aborts, rather than go on with a cut text or a count out of range.
#pragma once

namespace tolvane {

[[noreturn]] void CheckFailed(const char* file, int line, const char* condition);

}  // namespace tolvane

#define TOLVANE_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::tolvane::CheckFailed(__FILE__, __LINE__, #condition))
