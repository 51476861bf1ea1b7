// A test's standard output captured for its whole run (the library's trace
// lines of many sends), without losing its failures: Google Test prints
// them to standard output too, so the capture would swallow them. Release()
// ends the capture and writes each failed assertion of the running test to
// standard error, file and line first.
#ifndef DZ_TESTS_COMMON_QUIET_STDOUT_H
#define DZ_TESTS_COMMON_QUIET_STDOUT_H

#include <gtest/gtest.h>

#include <cstdio>

namespace dzt {

class QuietStdout {
public:
    void Capture()
    {
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }
    void Release()
    {
        if (!capturing_) return;
        capturing_ = false;
        (void)::testing::internal::GetCapturedStdout();
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        if (info == nullptr) return;
        const ::testing::TestResult *result = info->result();
        for (int i = 0; i < result->total_part_count(); ++i) {
            const ::testing::TestPartResult &part = result->GetTestPartResult(i);
            if (!part.failed()) continue;
            std::fprintf(stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                         part.message());
        }
    }

private:
    bool capturing_ = false;
};

}  // namespace dzt

#endif
