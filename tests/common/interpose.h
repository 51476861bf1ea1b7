// Interposing a function the library calls (an adapter operation, or a C
// library function) from a test executable:
//
//   DZ_INTERPOSE(int32_t, RAXO_SemPost, (RAXO_SEM_T *pstSem))
//   {
//       ...                                   // the test's own work
//       return DZ_REAL(RAXO_SemPost)(pstSem); // the next definition
//   }
//
// DZ_INTERPOSE declares the function with C linkage and default visibility:
// the executable's definition comes first in the lookup order, so it takes
// the library's calls when the executable exports it (ENABLE_EXPORTS ON).
// DZ_REAL(fn) is the next definition after the executable's own (neb_fault's
// wrapper when a test links it, else the adapter or the C library), looked
// up once; with none, the test aborts, for it could never forward.
#ifndef DZ_TESTS_COMMON_INTERPOSE_H
#define DZ_TESTS_COMMON_INTERPOSE_H

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#define DZ_INTERPOSE(ret, fn, params) extern "C" __attribute__((visibility("default"))) ret fn params

#define DZ_REAL(fn)                                                                                                    \
    ([]() -> decltype(&fn) {                                                                                           \
        static const auto real = reinterpret_cast<decltype(&fn)>(::dzt::NextDefinition(#fn));                          \
        return real;                                                                                                   \
    }())

namespace dzt {

inline void *NextDefinition(const char *name)
{
    void *real = dlsym(RTLD_NEXT, name);
    if (real == nullptr) {
        std::fprintf(stderr, "interposer: no definition of %s after the executable's own\n", name);
        std::abort();
    }
    return real;
}

}  // namespace dzt

#endif
