// tolvane-log's full scan against grep over the same files.
//
// Writes a stamped log folder as the service keeps it by default (8 files of
// 100 MB: relayed absence changes among 16 members, as the server writes them,
// each line with the writer's label), then times, warm in the page cache,
// `grep -c 'received from'` over the files and `tolvane-log --name nobody`
// over the folder (a scan that reads every block and matches none), best of
// three each, and prints both speeds, their ratio and tolvane-log's largest
// resident size, for a tenth of the log and for all of it: memory that does
// not grow with the log. Then its largest size over folders of many tiny
// files: memory that does not grow with their number either.
//
// Usage: log_scan_bench [--smoke] [FOLDER]   (a scratch folder; removed after)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kMembers = 16;

// One pass of the server: a member's absence change and its relay to every
// member, each line stamped with `label`.
void AppendPass(std::string& out, unsigned long long& packet, unsigned long long& tai) {
    char label[32];
    const unsigned member = static_cast<unsigned>(packet / kMembers % kMembers);
    auto line = [&](const std::string& text) {
        (void)std::snprintf(label, sizeof label, "@%016llx%08x ", tai, static_cast<unsigned>(packet % 1000000000));
        out += label;
        out += text;
        out += '\n';
    };
    const std::string from = "198.18.1." + std::to_string(member + 1);
    const std::string name = "member" + std::to_string(member);
    const std::string note = "back-at-" + std::to_string(packet % 24) + "h";
    line("<< received from " + from);
    line("TOLVANE/1.0\r");
    line("Command: 4\r");
    line("From: " + name + "\r");
    line("Absence: " + note + "\r");
    line("\r");
    line("");
    for (unsigned to = 1; to <= kMembers; ++to) {
        const std::string address = "198.18.1." + std::to_string(to);
        line(">> send to " + address);
        line("TOLVANE/1.0\r");
        line("Command: 4\r");
        line("To: " + address + "\r");
        line("From: " + name + "\r");
        line("From-Address: " + from + "\r");
        line("Packet-Id: " + std::to_string(packet++ % 65536) + "\r");
        line("Absence: " + note + "\r");
        line("\r");
        line("");
    }
    ++tai;
}

void WriteLog(const fs::path& folder, unsigned files, std::size_t bytesPerFile) {
    fs::create_directories(folder);
    unsigned long long packet = 0;
    unsigned long long tai = (1ULL << 62) + 37 + 1798000000;
    std::string chunk;
    for (unsigned f = 0; f < files; ++f) {
        char name[40];
        (void)std::snprintf(name, sizeof name, "@%016llx%08x.s", tai, f);
        const fs::path path = f + 1 == files ? folder / "current" : folder / name;
        FILE* file = std::fopen(path.c_str(), "wb");
        std::size_t written = 0;
        while (written < bytesPerFile) {
            chunk.clear();
            while (chunk.size() < (1U << 20)) {
                AppendPass(chunk, packet, tai);
            }
            (void)std::fwrite(chunk.data(), 1, chunk.size(), file);
            written += chunk.size();
        }
        (void)std::fclose(file);
    }
}

struct Run {
    double seconds = 0;
    long maxResidentKiB = 0;
};

// Where the programs' output goes: a file, since grep takes an output of
// /dev/null for -q and stops at the first match.
std::string outputFile;

// Runs `argv` with its output put aside; its time and its largest size.
Run Time(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    (void)std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        (void)std::freopen(outputFile.c_str(), "w", stdout);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    (void)wait4(child, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.maxResidentKiB = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        (void)std::fprintf(stderr, "%s failed (status %d)\n", words[0].c_str(), status);
    }
    return run;
}

Run Best(const std::vector<std::string>& words) {
    Run best = Time(words);
    for (int i = 0; i < 2; ++i) {
        const Run next = Time(words);
        if (next.seconds < best.seconds) {
            best.seconds = next.seconds;
        }
        best.maxResidentKiB = std::max(best.maxResidentKiB, next.maxResidentKiB);
    }
    return best;
}

void Measure(const fs::path& folder, const char* what) {
    std::vector<std::string> grep = {"grep", "-c", "received from"};
    std::uintmax_t bytes = 0;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        grep.push_back(file.string());
        bytes += fs::file_size(file);
    }
    const double megabytes = static_cast<double>(bytes) / 1e6;
    (void)Time(grep);  // into the page cache
    const Run byGrep = Best(grep);
    const Run byTool = Best({TOLVANE_LOG_PATH, "--name", "nobody", "-D", folder.string()});
    (void)std::printf("%-12s %8.0f MB  grep -c %7.0f MB/s  tolvane-log %7.0f MB/s  ratio %.2f  tolvane-log at most %ld KiB\n",
                      what, megabytes, megabytes / byGrep.seconds, megabytes / byTool.seconds,
                      byGrep.seconds / byTool.seconds, byTool.maxResidentKiB);
}

// A folder of `files` tiny closed files, one block each, as a writer at
// its smallest size under a flood of short lines could leave, and
// tolvane-log's largest size over it: memory that does not grow with the
// number of files, since it takes their names a bounded batch at a time.
void MeasureManyFiles(const fs::path& folder, unsigned files) {
    fs::create_directories(folder);
    unsigned long long tai = (1ULL << 62) + 37 + 1798000000;
    for (unsigned f = 0; f < files; ++f) {
        char name[40];
        (void)std::snprintf(name, sizeof name, "@%016llx%08x.s", tai + f, 0U);
        FILE* file = std::fopen((folder / name).c_str(), "wb");
        (void)std::fprintf(file, "invalid packet header.\n");
        (void)std::fclose(file);
    }
    const Run byTool = Time({TOLVANE_LOG_PATH, "--name", "nobody", "-D", folder.string()});
    (void)std::printf("%8u files of one line: tolvane-log %6.2f s, at most %ld KiB\n", files, byTool.seconds,
                      byTool.maxResidentKiB);
    fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    fs::path scratch = fs::temp_directory_path() / ("tolvane-log-bench-" + std::to_string(getpid()));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            scratch = fs::path(argv[i]) / ("tolvane-log-bench-" + std::to_string(getpid()));
        }
    }
    fs::create_directories(scratch);
    outputFile = (scratch / "output").string();
    const std::size_t fileBytes = smoke ? std::size_t{4} << 20 : std::size_t{100} << 20;
    (void)std::printf("tolvane-log --name nobody against grep -c 'received from', warm in the page cache, best of 3:\n");
    WriteLog(scratch / "tenth", 1, fileBytes * 8 / 10);
    Measure(scratch / "tenth", "a tenth");
    fs::remove_all(scratch / "tenth");
    WriteLog(scratch / "whole", 8, fileBytes);
    Measure(scratch / "whole", "8 files");
    fs::remove_all(scratch / "whole");
    (void)std::printf("tolvane-log over many small files:\n");
    for (const unsigned files : {smoke ? 1000U : 10000U, smoke ? 10000U : 200000U}) {
        MeasureManyFiles(scratch / "many", files);
    }
    fs::remove_all(scratch);
    return 0;
}
