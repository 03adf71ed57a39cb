// Shared helpers of the live-patch suites: the kernel log as texts, and
// waiting (bounded) for what a worker thread or a transition logs.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "standins/ksim/ksim_livepatch.h"
#include "standins/ksim/ksim_proc.h"
#include "tests/standins/ksim/ksim_fixture.h"

class livepatch_test : public ksim_test {
protected:
    static std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const auto& l : ksim::log())
            out.push_back(l.text);
        return out;
    }
    // Every line a module of the set logs is at info level.
    static void expect_module_lines_at_info()
    {
        for (const auto& l : ksim::log())
            if (l.text.rfind("hook", 0) == 0 || l.text.rfind("hotfix", 0) == 0) {
                EXPECT_EQ(l.level, 6) << l.text;
            }
    }
    static bool wait_for_log(const std::string& text, unsigned ms = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!logged(6, text)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static std::string proc(const std::string& file)
    {
        std::string out;
        EXPECT_EQ(ksim::proc_read(file, &out), 0);
        return out;
    }
};
