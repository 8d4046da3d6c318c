// What tolvane-service.exe does when it is run with an option rather than by
// the service manager: the steps of the installer (and of an administrator
// who installs from the zip) that only the program can take.
#pragma once

namespace tolvane {

// --configure [NAME=VALUE...]: the service's failure actions (restarted 5 s
// after each of its first three failures in a day, the count reset after a
// day without one), its ImagePath quoted if it was written unquoted with a
// space in it, and the settings given put back under its Parameters key:
// an upgrade removes the older release's service, and its key with it, but
// the installer read the values first, in its own form (see
// RestoreSetting). Says what it did on standard output. 0, or -1 with the
// reason on standard error.
int ConfigureService(int count, char** settings);

// One NAME=VALUE of --configure, VALUE as the installer's registry search
// gives it: empty for a value that was not there (nothing is written),
// "#N" for the DWORD N, "#%TEXT" for an expandable string, "##TEXT" for the
// string "#TEXT", anything else for that string. Only the service's own
// values are taken. 0, or -1 with the reason on standard error.
int RestoreSetting(const char* setting);

}  // namespace tolvane
