// Shared set-up of the ksim suites: a fresh stand-in kernel per test, in the
// code-site mode of the test's parameter, and the checks that a test left
// nothing behind.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "standins/ksim/ksim.h"

class ksim_test : public ::testing::TestWithParam<ksim::site_mode> {
protected:
    void SetUp() override { ksim::reset({KSIM_MODULE_DIR, GetParam()}); }
    void TearDown() override { ksim::reset({KSIM_MODULE_DIR, GetParam()}); }

    static bool logged(int level, const std::string& text)
    {
        for (const auto& l : ksim::log())
            if (l.level == level && l.text == text)
                return true;
        return false;
    }
    static void expect_nothing_left()
    {
        EXPECT_TRUE(ksim::loaded_modules().empty());
        EXPECT_EQ(ksim::mapped_regions(), 0u);
        EXPECT_EQ(ksim::live_allocations(), 0u);
        EXPECT_TRUE(ksim::violations().empty()) << ksim::violations().front();
    }
    static std::string module_path(const std::string& name)
    {
        return std::string(KSIM_MODULE_DIR) + "/" + name + ".ko";
    }
};

inline std::string site_mode_name(const ::testing::TestParamInfo<ksim::site_mode>& p)
{
    return p.param == ksim::site_mode::patched ? "patched" : "as_built";
}

#define KSIM_BOTH_SITE_MODES(suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(sites, suite,                                                           \
                             ::testing::Values(ksim::site_mode::as_built, ksim::site_mode::patched), \
                             site_mode_name)
