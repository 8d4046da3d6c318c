/*
 * Holds the single StartRecord of the process, built on first use and handed out by reference.
 */
#include "control/start_record.h"

namespace tolvane {

StartRecord& ThisStart() {
    static StartRecord record;
    return record;
}

}  // namespace tolvane
