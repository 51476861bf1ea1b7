// The kind of build a test runs in, so that it can pick its loads and time
// bounds: an emulated or slow target (DOZUDOVUR_SLOW_TARGET, defined by
// dz_add_test), ThreadSanitizer (every synchronising operation many times
// dearer, signals delivered late and merged) and AddressSanitizer.
#ifndef DZ_TESTS_COMMON_FLAVOUR_H
#define DZ_TESTS_COMMON_FLAVOUR_H

// g++ says so with __SANITIZE_*__, clang with __has_feature.
#if defined(__SANITIZE_THREAD__)
#define DZ_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DZ_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DZ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DZ_TEST_ASAN 1
#endif
#endif

namespace dzt {

#if defined(DOZUDOVUR_SLOW_TARGET)
constexpr bool kSlowTarget = true;
#else
constexpr bool kSlowTarget = false;
#endif
#if defined(DZ_TEST_TSAN)
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif
#if defined(DZ_TEST_ASAN)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
constexpr bool kSlow = kSlowTarget;
// Time bounds are stretched this many times on slow targets.
constexpr unsigned kScale = kSlowTarget ? 4 : 1;

}  // namespace dzt

#endif
