// The adapter's optional operations, as the process has them: a test run
// over an adapter that lacks one (tests/without_optional_ops) expects the
// library's documented fallback, or skips what only the operation makes
// possible, saying so.
#ifndef DZ_TESTS_COMMON_OPTIONAL_OPS_H
#define DZ_TESTS_COMMON_OPTIONAL_OPS_H

#include <dlfcn.h>

namespace dzt {

// True when an object of the process exports the operation pcName.
inline bool AdapterHas(const char *pcName) { return dlsym(RTLD_DEFAULT, pcName) != nullptr; }

}  // namespace dzt

// Skips the test when the adapter lacks op; why says what the test needs it for.
#define DZ_SKIP_WITHOUT(op, why)                                                                                       \
    if (!::dzt::AdapterHas(#op)) GTEST_SKIP() << "the adapter lacks " #op ": " << (why)

#endif
