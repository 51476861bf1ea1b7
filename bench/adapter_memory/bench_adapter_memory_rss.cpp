// Bookkeeping of the tracked allocator per live block: the peak resident
// size (VmHWM) of a process holding 1,000,000 live 64-byte blocks from
// RAXO_MemTypeMallocD, against one holding as many from plain malloc. Each
// variant runs in a forked child of its own, so that neither sees the
// other's heap; the array of block pointers is the same in both and cancels
// out. Prints the bytes of bookkeeping per block and exits non-zero when
// they exceed the budget of 32 bytes.
//
//   bench_adapter_memory_rss [blocks]
#include "neb_os_adapter.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSize = 64;
constexpr double kBudget = 32.0;

long PeakRssKb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kb;
}

enum class Mode { Malloc, Tracked, Malloc8, Tracked8 };

bool IsMalloc(Mode m) { return m == Mode::Malloc || m == Mode::Malloc8; }

// In the child: allocates n blocks (touching each), then reports VmHWM.
long Child(Mode mode, size_t n) {
    std::vector<void *> blocks(n, nullptr); // touched: same cost in every mode
    auto fill = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            void *p = IsMalloc(mode) ? std::malloc(kSize) : RAXO_MemTypeMallocD(kSize, 0, __LINE__, __FILE__);
            if (p == nullptr) std::_Exit(3);
            std::memset(p, static_cast<int>(i), kSize);
            blocks[i] = p;
        }
    };
    if (mode == Mode::Malloc8 || mode == Mode::Tracked8) {
        std::vector<std::thread> ts;
        for (size_t t = 0; t < 8; ++t) ts.emplace_back(fill, n * t / 8, n * (t + 1) / 8);
        for (auto &t : ts) t.join();
    } else {
        fill(0, n);
    }
    if (!IsMalloc(mode) && RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr) != n) std::_Exit(4);
    return PeakRssKb();
}

long RunInChild(Mode mode, size_t n) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long kb = Child(mode, n);
        ssize_t w = write(fds[1], &kb, sizeof kb);
        std::_Exit(w == static_cast<ssize_t>(sizeof kb) ? 0 : 5);
    }
    close(fds[1]);
    long kb = -1;
    if (read(fds[0], &kb, sizeof kb) != static_cast<ssize_t>(sizeof kb)) kb = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return kb;
}

}  // namespace

int main(int argc, char **argv) {
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    // Best of three runs each: the peak is stable, but a run may catch a
    // stray page or two.
    const Mode modes[4] = {Mode::Malloc, Mode::Tracked, Mode::Malloc8, Mode::Tracked8};
    long best[4] = {-1, -1, -1, -1};
    for (int r = 0; r < 3; ++r) {
        for (int m = 0; m < 4; ++m) {
            long kb = RunInChild(modes[m], n);
            if (kb < 0) {
                std::fprintf(stderr, "bench_adapter_memory_rss: a child failed\n");
                return 2;
            }
            best[m] = best[m] < 0 || kb < best[m] ? kb : best[m];
        }
    }
    const double per = (best[1] - best[0]) * 1024.0 / static_cast<double>(n);
    const double per8 = (best[3] - best[2]) * 1024.0 / static_cast<double>(n);
    std::printf("live %u-byte blocks:             %zu\n", kSize, n);
    std::printf("peak RSS, malloc, 1 thread:      %ld KiB\n", best[0]);
    std::printf("peak RSS, tracked, 1 thread:     %ld KiB\n", best[1]);
    std::printf("peak RSS, malloc, 8 threads:     %ld KiB\n", best[2]);
    std::printf("peak RSS, tracked, 8 threads:    %ld KiB\n", best[3]);
    std::printf("bookkeeping per live block:      %.2f bytes (1 thread), %.2f bytes (8 threads); budget %.0f\n",
                per, per8, kBudget);
    if (per > kBudget || per8 > kBudget) {
        std::printf("OVER BUDGET\n");
        return 1;
    }
    std::printf("within budget\n");
    return 0;
}
