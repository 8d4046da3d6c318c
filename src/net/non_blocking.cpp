#include "net/non_blocking.h"

#include <fcntl.h>

namespace tolvane {

int SetNonBlocking(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    return (flags & O_NONBLOCK) != 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

}  // namespace tolvane
