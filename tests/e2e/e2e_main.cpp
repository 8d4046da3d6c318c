// The end-to-end tests need network namespaces linked by a veth pair. As
// root they are made with `ip netns`; otherwise, and as root where that
// fails (no CAP_NET_ADMIN, say), the test binary starts itself again inside
// an unprivileged user namespace, where it is root over a network and mount
// namespace of its own. Where neither works, the tests skip, saying why.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr const char* kReexecMark = "TOLVANE_E2E_IN_USER_NAMESPACE";
// Why no namespace can be made, for the tests' skip message.
constexpr const char* kWhyVariable = "TOLVANE_E2E_NO_NAMESPACES";

// Root can make two namespaces and a veth pair between them.
bool RootCanLinkNamespaces() {
    const std::string tag = "tvq" + std::to_string(getpid());
    const std::string command = "ip netns add " + tag + " 2>/dev/null && ip -n " + tag + " link add " + tag +
                                "a type veth peer name " + tag + "b 2>/dev/null";
    const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): a command of our own making
    (void)std::system(("ip netns del " + tag + " 2>/dev/null").c_str());  // NOLINT(cert-env33-c)
    return status == 0;
}

// A user namespace with a network namespace of its own can be made.
bool CanMakeUserNamespace() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ReexecInUserNamespace(int argc, char** argv) {
    setenv(kReexecMark, "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--user"),
                               const_cast<char*>("--map-root-user"), const_cast<char*>("--net"),
                               const_cast<char*>("--mount"), const_cast<char*>("--")};
    std::string self = "/proc/self/exe";
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        self = path;
    }
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execvp("unshare", args.data());
    // No unshare: fall through, and the tests say that they cannot run.
}

// Inside the user namespace /run belongs to nobody we can be; a private tmpfs
// over it gives `ip netns` somewhere to keep its namespaces.
void PrepareRunDirectory() {
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0) {
        mkdir("/run/netns", 0755);
    }
}

// `--etc-overlay FOLDER PROGRAM ARGUMENT...`: runs PROGRAM with FOLDER's
// files laid over /etc, in a mount namespace of its own, so that a test can
// give a program a hosts file without needing or touching the host's /etc.
int RunWithEtcOverlay(char** argv) {
    const std::string options = std::string("lowerdir=") + argv[2] + ":/etc";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
        std::perror("cannot lay a folder over /etc");
        return tolvane::e2e::kEtcOverlayRefused;
    }
    execv(argv[3], argv + 3);
    std::perror(argv[3]);
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--etc-overlay") {
        return RunWithEtcOverlay(argv);
    }
    // The servers under test run as by hand, even where this runs under a
    // service manager (a container's, say); a test that wants one sets it.
    for (const char* variable : {"NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"}) {
        unsetenv(variable);
    }
    if (std::getenv(kReexecMark) != nullptr) {
        PrepareRunDirectory();
    } else if (geteuid() != 0 || !RootCanLinkNamespaces()) {
        if (CanMakeUserNamespace()) {
            ReexecInUserNamespace(argc, argv);
        }
        setenv(kWhyVariable,
               geteuid() == 0 ? "root cannot link network namespaces here (no CAP_NET_ADMIN?), and user namespaces "
                                "are refused (unshare)"
                              : "not root, and user namespaces are refused here (unshare)",
               1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
