/*
 * DZ_BUGCHECK: the check on an adapter result the library cannot act on.
 * Not installed.
 *
 * An unlock, a post, a wait without a time-out, the destroy or join of an
 * object the library made and no longer uses: with a correct adapter these
 * succeed, and when one does not there is nothing to hand back to a host and
 * nothing to retry. In a checked build (DZ_BUGCHECK_ON, the Debug and
 * sanitizer builds) a non-zero result prints the call, the result, errno and
 * the source position on standard error and aborts, so a misbehaving adapter
 * shows where it first misbehaved; otherwise the result is dropped. Results
 * the library does act on (a lock's destroy that shut-down reports, a timed
 * wait that may time out) are tested where they are made, never through it.
 * It prints with the C library only: no adapter operation, no C++ runtime.
 */
#ifndef DZ_BUGCHECK_H
#define DZ_BUGCHECK_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Source position handed to the tracked allocator and printed by the check:
// the file's own name, without the build machine's directories.
#if defined(__FILE_NAME__)
#define DZ_FILE __FILE_NAME__
#else
#define DZ_FILE __FILE__
#endif

namespace dz {

[[noreturn]] __attribute__((cold, noinline)) inline void BugCheckFailed(const char *pcCall, long long llResult,
                                                                        int iErrno, const char *pcFile, int iLine)
{
    (void)std::fprintf(stderr, "dozudovur: bug check: %s returned %lld (errno %d) at %s:%d\n", pcCall, llResult, iErrno,
                       pcFile, iLine);
    (void)std::fflush(stderr);
    std::abort();
}

}  // namespace dz

#if defined(DZ_BUGCHECK_ON)
#define DZ_BUGCHECK(call)                                                                                              \
    do {                                                                                                               \
        const long long llDzResult = static_cast<long long>(call);                                                     \
        if (llDzResult != 0) dz::BugCheckFailed(#call, llDzResult, errno, DZ_FILE, __LINE__);                          \
    } while (0)
#else
#define DZ_BUGCHECK(call) static_cast<void>(call)
#endif

#endif  // DZ_BUGCHECK_H
