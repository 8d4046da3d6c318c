// The end-to-end tests need network namespaces. As root they are made with
// `ip netns`; otherwise the test binary starts itself again inside an
// unprivileged user namespace, where it is root over a network and mount
// namespace of its own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kReexecMark = "TOLVANE_E2E_IN_USER_NAMESPACE";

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

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        ReexecInUserNamespace(argc, argv);
    } else if (std::getenv(kReexecMark) != nullptr) {
        PrepareRunDirectory();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
