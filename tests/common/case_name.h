// The name of a parameterised case: its parameter's `name` member, as the
// last argument of INSTANTIATE_TEST_SUITE_P. The rows of a case table carry
// their own names, so a case reads the same in every run and report:
//   INSTANTIATE_TEST_SUITE_P(Cases, RingWake, ::testing::ValuesIn(kCases), dzt::CaseName());
#ifndef DZ_TESTS_COMMON_CASE_NAME_H
#define DZ_TESTS_COMMON_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>

namespace dzt {

struct CaseName {
    template <typename Param> std::string operator()(const ::testing::TestParamInfo<Param> &info) const
    {
        return std::string(info.param.name);
    }
};

}  // namespace dzt

#endif
