// Run in the environment of the minimal-adapter tests: fails unless the
// adapter and the fault library loaded are the builds in the directory
// given as the argument, and none of the optional operations resolves.
// The tests that run the library's test programs in that environment
// depend on it, so they never pass over the real adapter by mistake.
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fault/neb_fault.h"
#include "neb_os_adapter.h"

namespace {

const char *const kOptionalOps[] = {
    "RAXO_CleanupPush",    "RAXO_CleanupPop",    "RAXO_PthreadDetach",
    "RAXO_PthreadSetName", "RAXO_GetFineTimeNs", "RAXO_SemWaitWatched",
};

// True when the object that defines pSym lies in pcDir.
bool DefinedIn(void *pSym, const char *pcDir, const char *pcWhat)
{
    Dl_info stInfo;
    if (pSym == nullptr || dladdr(pSym, &stInfo) == 0 || stInfo.dli_fname == nullptr) {
        std::fprintf(stderr, "without_optional_ops_check: %s: no defining object found\n", pcWhat);
        return false;
    }
    char acDir[PATH_MAX];
    char acObj[PATH_MAX];
    if (realpath(pcDir, acDir) == nullptr || realpath(stInfo.dli_fname, acObj) == nullptr) {
        std::fprintf(stderr, "without_optional_ops_check: %s: cannot resolve %s or %s\n", pcWhat, pcDir,
                     stInfo.dli_fname);
        return false;
    }
    const size_t ulLen = std::strlen(acDir);
    if (std::strncmp(acObj, acDir, ulLen) != 0 || acObj[ulLen] != '/') {
        std::fprintf(stderr, "without_optional_ops_check: %s comes from %s, not from %s\n", pcWhat, acObj, acDir);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: without_optional_ops_check DIR\n");
        return 2;
    }
    neb_fault_reset();  // keeps the fault library a dependency of this program
    // RAXO_MemLiveCount is the adapter's own: the fault library does not
    // interpose it, so its definition shows which adapter was loaded.
    (void)RAXO_MemLiveCount(RAXO_MEM_TYPE_ALL, nullptr);
    bool bOk = DefinedIn(dlsym(RTLD_DEFAULT, "RAXO_MemLiveCount"), argv[1], "the adapter (RAXO_MemLiveCount)");
    bOk = DefinedIn(dlsym(RTLD_DEFAULT, "neb_fault_reset"), argv[1], "the fault library (neb_fault_reset)") && bOk;
    for (const char *pcOp : kOptionalOps) {
        if (dlsym(RTLD_DEFAULT, pcOp) != nullptr) {
            std::fprintf(stderr, "without_optional_ops_check: %s resolves, but this adapter must lack it\n", pcOp);
            bOk = false;
        }
    }
    if (bOk) {
        std::printf("without_optional_ops_check: adapter and fault library from %s, no optional operation\n", argv[1]);
    }
    return bOk ? 0 : 1;
}
