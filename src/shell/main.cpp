#include "shell/server.h"
#include "shell/welcome_environment.h"

// A setting the server cannot use ends it before its banner, with status 2:
// the status of a refused setting under the service manager too.
int main(int argc, char** argv) {
    if (tolvane::TakeWelcomeFromEnvironment() != 0) {
        return 2;
    }
    return tolvane::RunServer(argc, argv);
}
