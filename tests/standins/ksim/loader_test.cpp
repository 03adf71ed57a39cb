// ksim loads, runs and removes the test-only modules: parameters and their
// files, init and exit, exports and dependencies by name or alias, use
// counts, failure paths that leave nothing behind, and both code-site modes.
#include "tests/standins/ksim/ksim_fixture.h"
#include "tests/standins/ksim/module_file.h"

namespace {

using loader = ksim_test;

TEST_P(loader, sample_loads_runs_and_unloads)
{
    ASSERT_EQ(ksim::load("sample", "sample_count=4 sample_flag=1"), 0) << ksim::last_error();
    EXPECT_TRUE(logged(6, "sample: note 9\n"));
    EXPECT_TRUE(logged(6, "sample: init count=4 flag=1 hidden=7\n"));
    EXPECT_EQ(ksim::virtual_us(), 25u);  // udelay(25) inside init
    // The image is looked up while the module is loaded, and the pointer is not used after the
    // unload below.
    const kmod::image* m = ksim::image_of("sample");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->record->state, MODULE_STATE_LIVE);
    EXPECT_STREQ(m->record->name, "sample");
    EXPECT_EQ(m->init, nullptr);              // init code released after init
    EXPECT_EQ(ksim::mapped_regions(), 2u);    // image and tables
    EXPECT_EQ(ksim::live_allocations(), 1u);  // the module's buffer

    ASSERT_EQ(ksim::unload("sample"), 0);
    EXPECT_TRUE(logged(6, "sample: exit sum=9\n"));
    expect_nothing_left();

    // The counters are read after the unload so that they cover exit as well as init. Patched
    // sites no longer go through the thunks, hence the zeros; as built, each kind is called at
    // least once.
    auto calls = ksim::thunk_calls();
    if (GetParam() == ksim::site_mode::patched) {
        EXPECT_EQ(calls.fentry, 0u);
        EXPECT_EQ(calls.return_thunk, 0u);
        EXPECT_EQ(calls.indirect_thunk, 0u);
    } else {
        EXPECT_GT(calls.fentry, 0u);
        EXPECT_GT(calls.return_thunk, 0u);
        EXPECT_EQ(calls.indirect_thunk, 1u);  // sample_op, called once
    }
}

TEST_P(loader, parameter_files_follow_the_declared_modes)
{
    ASSERT_EQ(ksim::load("sample"), 0) << ksim::last_error();
    EXPECT_TRUE(logged(6, "sample: init count=3 flag=0 hidden=7\n"));  // the defaults
    std::string v;
    // The mode decides what works: 0644 can be read and written, 0444 refuses a write with -13
    // (EACCES), and a parameter without a file gives -2 (ENOENT). Reads end in a newline, which
    // the comparisons include.
    EXPECT_EQ(ksim::param_mode("sample", "sample_count"), 0644);
    EXPECT_EQ(ksim::param_read("sample", "sample_count", &v), 0);
    EXPECT_EQ(v, "3\n");
    EXPECT_EQ(ksim::param_write("sample", "sample_count", "12"), 0);
    EXPECT_EQ(ksim::param_read("sample", "sample_count", &v), 0);
    EXPECT_EQ(v, "12\n");
    // Text that is not a number is refused with -22 (EINVAL).
    EXPECT_EQ(ksim::param_write("sample", "sample_count", "twelve"), -22);

    EXPECT_EQ(ksim::param_mode("sample", "sample_flag"), 0444);
    EXPECT_EQ(ksim::param_read("sample", "sample_flag", &v), 0);
    EXPECT_EQ(v, "N\n");
    EXPECT_EQ(ksim::param_write("sample", "sample_flag", "Y"), -13);

    EXPECT_EQ(ksim::param_mode("sample", "sample_hidden"), -2);  // no file
    EXPECT_EQ(ksim::param_read("sample", "sample_hidden", &v), -2);
    EXPECT_EQ(ksim::unload("sample"), 0);
    expect_nothing_left();
}

TEST_P(loader, load_parameters_are_set_before_init)
{
    // Three cases in one string: a negative value, a flag without a value, which counts as set,
    // and an unknown name, which only logs a warning and does not fail the load.
    ASSERT_EQ(ksim::load("sample", "sample_hidden=-5 sample_flag unknown_param=1"), 0);
    EXPECT_TRUE(logged(6, "sample: init count=3 flag=1 hidden=-5\n"));
    EXPECT_TRUE(logged(4, "sample: unknown parameter 'unknown_param' ignored\n"));
    EXPECT_EQ(ksim::unload("sample"), 0);
    expect_nothing_left();
}

TEST_P(loader, dependencies_load_first_and_hold_a_use_count)
{
    ASSERT_EQ(ksim::load("sample_user"), 0) << ksim::last_error();
    // The list is in load order, so this also shows that the dependency went in before its user.
    EXPECT_EQ(ksim::loaded_modules(), (std::vector<std::string>{"sample", "sample_user"}));
    EXPECT_TRUE(logged(6, "sample_user: 42\n"));  // sample_add(sample_table[0], 41)
    EXPECT_EQ(ksim::use_count("sample"), 1);
    // -16 is EBUSY: sample cannot go while sample_user imports from it. Unloading the user drops
    // the count to 0 but leaves sample loaded.
    EXPECT_EQ(ksim::unload("sample"), -16);
    EXPECT_EQ(ksim::unload("sample_user"), 0);
    EXPECT_EQ(ksim::use_count("sample"), 0);
    EXPECT_EQ(ksim::unload("sample"), 0);
    expect_nothing_left();
}

TEST_P(loader, service_references_hold_a_module)
{
    ASSERT_EQ(ksim::load("sample"), 0);
    const module* owner = ksim::image_of("sample")->record;
    // A reference taken by hand blocks the unload just as an importing module does. Once the
    // module is gone, module_get must refuse the old record pointer.
    EXPECT_TRUE(ksim::module_get(owner));
    EXPECT_EQ(ksim::unload("sample"), -16);
    ksim::module_put(owner);
    EXPECT_EQ(ksim::unload("sample"), 0);
    EXPECT_FALSE(ksim::module_get(owner));
    expect_nothing_left();
}

TEST_P(loader, module_of_two_units_with_empty_entries)
{
    ASSERT_EQ(ksim::load("sample_split"), 0) << ksim::last_error();
    const kmod::image* m = ksim::image_of("sample_split");
    ASSERT_EQ(m->export_count, 1u);
    // The address points into the loaded image, so the function has to be called before the
    // unload.
    auto twice = reinterpret_cast<int (*)(int)>(kmod::symbol_address(*m, "sample_split_twice"));
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice(21), 42);
    EXPECT_EQ(ksim::unload("sample_split"), 0);
    EXPECT_TRUE(ksim::log().empty());
    expect_nothing_left();
}

TEST_P(loader, load_by_alias)
{
    // The alias leads to the module sample, which is then listed under its real name. Loading it
    // again by name succeeds and adds no second copy.
    ASSERT_EQ(ksim::load("sample-alias"), 0) << ksim::last_error();
    EXPECT_TRUE(ksim::loaded("sample"));
    EXPECT_EQ(ksim::load("sample"), 0);  // already there
    EXPECT_EQ(ksim::loaded_modules().size(), 1u);
    EXPECT_EQ(ksim::unload("sample"), 0);
    EXPECT_EQ(ksim::load("no-such-module"), -2);
    expect_nothing_left();
}

TEST_P(loader, importer_without_its_dependency_is_refused)
{
    // load_file takes just the one file and does not bring in dependencies as load does, so the
    // import stays unresolved. The message is matched on the prefix sample_, whichever import is
    // reported first.
    EXPECT_EQ(ksim::load_file(module_path("sample_user")), -2);
    EXPECT_NE(ksim::last_error().find("unknown symbol sample_"), std::string::npos) << ksim::last_error();
    expect_nothing_left();
}

TEST_P(loader, import_checksum_of_a_module_export_is_checked)
{
    ASSERT_EQ(ksim::load("sample"), 0);
    auto f = module_file::read(module_path("sample_user"));
    // A version record holds an 8-byte checksum followed by the name, so 8 bytes before the name
    // is the checksum's first byte. Flipping one bit there guarantees a mismatch.
    size_t at = f.find_in("__versions", "sample_add");
    f.bytes[at - 8] ^= 1;  // the record's checksum
    EXPECT_LT(ksim::load_bytes(f.bytes), 0);
    EXPECT_NE(ksim::last_error().find("disagrees about version of symbol sample_add"), std::string::npos)
        << ksim::last_error();
    // The refused importer must not leave a use count on sample, or the unload below would fail.
    EXPECT_EQ(ksim::use_count("sample"), 0);
    EXPECT_EQ(ksim::unload("sample"), 0);
    expect_nothing_left();
}

TEST_P(loader, failing_init_leaves_nothing)
{
    // init itself returns this error, so the module had been mapped and started before everything
    // was taken down again.
    EXPECT_EQ(ksim::load("sample", "sample_count=-1"), -22);
    EXPECT_TRUE(logged(3, "sample: count -1 is negative\n"));
    EXPECT_NE(ksim::last_error().find("init failed with error -22"), std::string::npos);
    expect_nothing_left();

    // Makes the first allocation fail, so the load ends with -12 (ENOMEM).
    ksim::fail_nth_allocation(1);
    EXPECT_EQ(ksim::load("sample"), -12);
    expect_nothing_left();

    // This gives the same -22 as the negative count, but from parsing the parameter, so the error
    // text is what tells the two apart.
    EXPECT_EQ(ksim::load("sample", "sample_count=abc"), -22);
    EXPECT_NE(ksim::last_error().find("parameter sample_count: invalid value 'abc'"), std::string::npos);
    expect_nothing_left();
}

TEST_P(loader, a_module_loads_once_and_exports_stay_unique)
{
    ASSERT_EQ(ksim::load("sample"), 0);
    // Unlike load, which returns 0 for a module that is already there, load_file reports -17
    // (EEXIST). The first copy stays loaded.
    EXPECT_EQ(ksim::load_file(module_path("sample")), -17);
    EXPECT_EQ(ksim::loaded_modules().size(), 1u);
    EXPECT_EQ(ksim::unload("sample"), 0);
    expect_nothing_left();
}

// TEST_P only defines the tests; this line makes them run, once with the code sites as built and
// once patched.
KSIM_BOTH_SITE_MODES(loader);

}  // namespace
