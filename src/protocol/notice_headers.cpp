/*
 * Finds a header name by linear search; its position in kHeaderNames equals its HeaderIndex.
 */
#include "protocol/notice_headers.h"

namespace tolvane {

int FindHeader(std::string_view name) {
    for (std::size_t i = 0; i < kHeaderNames.size(); ++i) {
        if (kHeaderNames[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace tolvane
