// hookee_plain announces its init and exit, and nothing else, with its
// code sites as built and patched.
#include "tests/standins/ksim/ksim_fixture.h"

namespace {

using hookee_plain = ksim_test;

TEST_P(hookee_plain, logs_its_init_and_exit)
{
    ASSERT_EQ(ksim::load("hookee_plain"), 0) << ksim::last_error();
    const kmod::image* m = ksim::image_of("hookee_plain");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->record->name, "hookee_plain");
    EXPECT_EQ(m->param_count, 0u);
    EXPECT_EQ(m->export_count, 0u);
    // Init and exit stay in .text (they are not init-only or exit-only code).
    for (auto entry : {reinterpret_cast<u64>(m->record->init), reinterpret_cast<u64>(m->record->exit)}) {
        const kmod::placed_section* s = kmod::section_at(*m, entry);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(m->shstrtab + s->name, ".text");
    }
    ASSERT_EQ(ksim::unload("hookee_plain"), 0);

    auto log = ksim::log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].level, 6);
    EXPECT_EQ(log[0].text, "hookee_plain: hookee_plain_init\n");
    EXPECT_EQ(log[1].level, 6);
    EXPECT_EQ(log[1].text, "hookee_plain: hookee_plain_exit\n");
    expect_nothing_left();

    auto calls = ksim::thunk_calls();
    bool patched = GetParam() == ksim::site_mode::patched;
    EXPECT_EQ(calls.fentry, patched ? 0u : 2u);        // init and exit, both in .text
    EXPECT_EQ(calls.return_thunk, patched ? 0u : 1u);  // exit ends in a tail call
}

KSIM_BOTH_SITE_MODES(hookee_plain);

}  // namespace
