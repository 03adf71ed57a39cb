// Initrd loading: the LoadFile2 road on the initrd media path (measured), the
// "initrd=" file road (chunked reads, several files in one area, device-path
// names), the configuration table, and every failure with its messages.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/initrd.h"
#include "boot/efistub/settings.h"
#include "boot/efistub/tables.h"
#include "standins/fakefw/media.h"
#include "tests/boot/efistub/fixture.h"

namespace {

using fakefw::fake_file;
using fakefw::file_system;
using fakefw::load_file2_behaviour;

// These texts are compared with the whole console output, line ends included, so an extra, missing
// or reordered message fails a test.
const char from_path[] = "EFI stub: Loaded initrd from KAVRO_EFI_INITRD_MEDIA_GUID device path\r\n";
const char measured[] = "EFI stub: Measured initrd data into PCR 9\r\n";
const char from_files[] = "EFI stub: Loaded initrd from command line option\r\n";

// The closing error line of a failed load, with the status in hex. The longest form is 42
// characters of text, 16 digits and the line end, 60 in all, which fits the buffer.
std::string failed(uint64_t status)
{
    char text[80];
    snprintf(text, sizeof text, "EFI stub: ERROR: Failed to load initrd: 0x%llx\r\n",
             (unsigned long long)status);
    return text;
}

// Test data that shows misplaced bytes. The seed tells files apart. i * 7 repeats every 256 bytes,
// so by itself it would make all 4096-byte pages equal; i >> 12 shifts each page by one more. With
// seed 1, byte 0 is 1, byte 1 is 8 and byte 4096 is 2.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7 + (i >> 12));
    return v;
}

// Fixture for the initrd tests. A test sets up providers or files on the fake, makes a loaded
// image with image(), runs load() on it and then checks the result, the console text and what the
// fakes recorded. Tests that loop over cases call restart() before each one.
class initrd : public stub_test {
protected:
    void SetUp() override
    {
        stub_test::SetUp();
        // This pointer is a global and outlives a single test, so it is cleared along with the
        // base set-up; a value left by an earlier test would otherwise still be there.
        initrd_text_to_path = nullptr;
    }
    // Hides the base version so that the global pointer is cleared between the cases of one test
    // too, and not just between tests.
    void restart()
    {
        stub_test::restart();
        initrd_text_to_path = nullptr;
    }

    struct result {
        efi_status_t status;
        // Null when no initrd was loaded, which can go with a success status as well as with an
        // error.
        kavro_efi_initrd* table;
        std::vector<uint8_t> bytes; // the initrd the table describes
    };

    // A loaded image with `options` as its load options, on a device with
    // file system `fs` (none when null). Answers the protocol's address.
    const void* image(const std::u16string& options, const file_system* fs = nullptr)
    {
        uint64_t handle = fw().add_loaded_image(utf16_bytes(options));
        // Without a file system, a device that offers none.
        uint64_t device = fs ? fakefw::add_file_system(fw(), *fs) : fw().new_handle();
        // Remembered for fs(). An image made without a file system leaves the earlier handle in
        // place.
        if (fs)
            fs_handle = device;
        // The "initrd=" road finds its volume through the image's device, so the handle has to be
        // set even when that device offers no file system.
        fakefw::set_image_device(fw(), handle, device);
        return (const void*)(uintptr_t)fw().protocol_of(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
    }

    // Runs load_initrd_image and checks that its out pointer and the configuration table agree,
    // whatever the status. The default limits are a soft limit of 0 and no effective hard limit.
    result load(const void* li, uint64_t soft = 0, uint64_t hard = ~0ull)
    {
        result r = {0, nullptr, {}};
        run([&] { r.status = load_initrd_image(li, soft, hard, &r.table); });
        if (r.table) {
            // The caller's pointer and the installed entry must be the same table, as the kernel
            // finds the initrd by the latter.
            EXPECT_EQ(fw().table(KAVRO_EFI_INITRD_MEDIA_GUID), (uint64_t)(uintptr_t)r.table);
            // Copied before the hand-over below, so tests can compare the contents afterwards.
            r.bytes = fw().bytes(r.table->base, r.table->size);
            // The initrd and its table are the kernel's now.
            fw().hand_over(r.table->base);
            // The pages and the table are two allocations, so each is handed over by its own
            // address; one left out would look like a leak to the fake's check.
            fw().hand_over((uint64_t)(uintptr_t)r.table);
        } else {
            // With no table answered, none may be left installed, be it after a failure or when
            // there was nothing to load.
            EXPECT_EQ(fw().table(KAVRO_EFI_INITRD_MEDIA_GUID), 0u);
        }
        return r;
    }

    // The file system as the fake holds it. What was opened and read is looked up here, not in the
    // local object a test passed to image(). It needs an earlier image() call with a file system.
    file_system* fs() { return fakefw::file_system_of(fw(), fs_handle); }

    uint64_t fs_handle = 0;
};
// gtest runs a TEST_P body once for each parameter value of an instantiated suite; this line
// supplies the values for the whole fixture.
STUB_TEST_LAYOUTS(initrd);

// ---- LoadFile2 ------------------------------------------------------------------

TEST_P(initrd, load_file2_provider_is_loaded_measured_and_described)
{
    // 12293 bytes: three full pages and five bytes, so the area takes four pages and the size is
    // not a multiple of the page size.
    std::vector<uint8_t> data = pattern(3 * 4096 + 5, 1);
    uint64_t lf2 = fakefw::add_load_file2(fw(), {data});
    uint64_t tcg2 = fakefw::add_tcg2(fw());
    file_system files;
    // A file that could be loaded is offered as well, to show that the provider goes first.
    files.files[u"b.img"] = {pattern(10, 2)};
    const void* li = image(u"initrd=b.img", &files);
    // A limit in the middle of the fake's memory, so that ignoring it can be noticed in the
    // address check below.
    uint64_t hard = fw().arena_base() + fw().arena_size() / 2;

    result r = load(li, 0, hard);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_TRUE(r.table);
    EXPECT_EQ(r.bytes, data);
    EXPECT_EQ(r.table->base % 4096, 0u);
    // The limit is inclusive and holds for the whole area: the last byte of the fourth page is
    // checked, not just the end of the data.
    EXPECT_LE(r.table->base + 4 * 4096 - 1, hard);
    EXPECT_EQ(fw().console_text(), std::string(from_path) + measured);
    // Sized first with no buffer, then loaded.
    const auto& calls = fakefw::load_file2_of(fw(), lf2)->calls;
    ASSERT_EQ(calls.size(), 2u);
    // Each recorded call is a pair of buffer size and buffer address. The second call must load
    // straight into the final area.
    EXPECT_EQ(calls[0], std::make_pair((uint64_t)0, (uint64_t)0));
    EXPECT_EQ(calls[1], std::make_pair((uint64_t)data.size(), r.table->base));
    // "initrd=" is never looked at.
    EXPECT_TRUE(fs()->opened.empty());
    EXPECT_EQ(fw().count("SimpleFileSystem.OpenVolume"), 0u);

    // The whole range as the initrd's tagged event.
    const auto& m = fakefw::tcg2_of(fw(), tcg2)->measurements;
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].flags, 0u);
    EXPECT_EQ(m[0].data, r.table->base);
    EXPECT_EQ(m[0].length, data.size());
    ASSERT_EQ(m[0].event.size(), 39u);
    // The id is stored little-endian, so its lowest byte comes first.
    EXPECT_EQ(m[0].event[18], 0xec); // tagged id 0x8f3b22ec
}

// With no TCG2 protocol on the fake the load still succeeds, and the console must not claim a
// measurement. The null image shows that this road needs no load options.
TEST_P(initrd, load_file2_without_tpm_is_not_reported_measured)
{
    fakefw::add_load_file2(fw(), {pattern(100, 3)});
    result r = load(nullptr);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytes, pattern(100, 3));
    EXPECT_EQ(fw().console_text(), from_path);
}

// The kernel, the table and the measurement get the bytes the provider wrote,
// not the size it first asked for.
TEST_P(initrd, load_file2_keeps_the_size_the_loading_call_reports)
{
    load_file2_behaviour b = {pattern(100, 6)};
    // The sizing call asks for 4096 bytes while the loading call delivers 100. The buffer offered
    // must have the first size; the table and the event must carry the second.
    b.probe_size = 4096;
    uint64_t lf2 = fakefw::add_load_file2(fw(), b);
    uint64_t tcg2 = fakefw::add_tcg2(fw());
    result r = load(nullptr);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_TRUE(r.table);
    EXPECT_EQ(r.table->size, 100u);
    EXPECT_EQ(r.bytes, pattern(100, 6));
    EXPECT_EQ(fakefw::load_file2_of(fw(), lf2)->calls.at(1).first, 4096u);
    const auto& m = fakefw::tcg2_of(fw(), tcg2)->measurements;
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].length, 100u);
}

TEST_P(initrd, noinitrd_loads_nothing)
{
    uint64_t lf2 = fakefw::add_load_file2(fw(), {pattern(100, 3)});
    stub_noinitrd = true;
    result r = load(nullptr);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_FALSE(r.table);
    // Not even the sizing call is made: the setting is honoured before the provider is asked.
    EXPECT_TRUE(fakefw::load_file2_of(fw(), lf2)->calls.empty());
    EXPECT_EQ(fw().console_text(), "");
}

// A provider that is present but fails ends the search: the error is final although b.img could be
// loaded. Whatever status the provider gave, the caller sees EFI_LOAD_ERROR.
TEST_P(initrd, load_file2_failures_stop_without_the_file_road)
{
    struct failure_case {
        const char* name;
        // Answer to the sizing call, which passes no buffer. EFI_BUFFER_TOO_SMALL is the one good
        // answer there, so even EFI_SUCCESS counts as a failure.
        uint64_t probe_status;
        uint64_t load_status;
        std::optional<uint64_t> reported; // the loading call's size
    };
    const failure_case cases[] = {
        {"sizing answers success", EFI_SUCCESS, EFI_SUCCESS, {}},
        {"sizing answers not found", EFI_NOT_FOUND, EFI_SUCCESS, {}},
        {"loading fails", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, {}},
        {"loading claims more than the buffer", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 5000},
    };
    for (const failure_case& c : cases) {
        // The console text and the opened files are compared as a whole, so each case has to start
        // from a clean state.
        restart();
        load_file2_behaviour b = {pattern(4096, 4)};
        b.probe_status = c.probe_status;
        b.load_status = c.load_status;
        b.reported_size = c.reported;
        fakefw::add_load_file2(fw(), b);
        file_system files;
        files.files[u"b.img"] = {pattern(10, 2)};
        result r = load(image(u"initrd=b.img", &files));
        EXPECT_EQ(r.status, EFI_LOAD_ERROR) << c.name;
        EXPECT_FALSE(r.table) << c.name;
        EXPECT_EQ(fw().console_text(), failed(EFI_LOAD_ERROR)) << c.name;
        EXPECT_TRUE(fs()->opened.empty()) << c.name;
    }
}

TEST_P(initrd, table_failures_give_everything_back)
{
    // Also for a provider that fills less than it asked for: every page of
    // the sizing call's size goes back.
    for (const char* service : {"AllocatePool", "InstallConfigurationTable"}) {
        for (bool short_fill : {false, true}) {
            SCOPED_TRACE(short_fill ? "short fill" : "full");
            restart();
            load_file2_behaviour b = {pattern(5000, 5)};
            // The provider asks for three pages but writes 5000 bytes, which fill only two.
            // Freeing by the written size would leave the third page behind.
            if (short_fill)
                b.probe_size = 3 * 4096;
            fakefw::add_load_file2(fw(), b);
            fw().fail(service, EFI_OUT_OF_RESOURCES);
            result r = load(nullptr);
            EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES) << service;
            EXPECT_FALSE(r.table) << service;
            // Loading itself worked, so its message comes first; the error line follows from the
            // later step.
            EXPECT_EQ(fw().console_text(), std::string(from_path) + failed(EFI_OUT_OF_RESOURCES))
                << service;
            // Leaks of the pages or the pool block show in the fake's check.
        }
    }
}

TEST_P(initrd, nothing_to_load_is_quiet_success)
{
    // No provider and no "initrd=", then a handover road with options that
    // would name one.
    file_system files;
    files.files[u"a.img"] = {pattern(10, 1)};
    result r = load(image(u"quiet nokaslr", &files));
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_FALSE(r.table);
    // A null image has no load options to search, so this stays quiet too.
    r = load(nullptr);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_FALSE(r.table);
    EXPECT_EQ(fw().console_text(), "");
    EXPECT_TRUE(fs()->opened.empty());
}

// ---- "initrd=" files -------------------------------------------------------------

TEST_P(initrd, several_files_are_concatenated_in_order)
{
    fakefw::add_text_to_path(fw());
    file_system files;
    files.files[u"boot\\a.img"] = {pattern(100, 1)};
    files.files[u"b.img"] = {pattern(200, 2)};
    // The slash at the start of a name is dropped and the others become backslashes: "/boot/a.img"
    // is opened as "boot\a.img".
    result r = load(image(u"initrd=/boot/a.img initrd=b.img", &files));
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::vector<uint8_t> both = pattern(100, 1);
    std::vector<uint8_t> b = pattern(200, 2);
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(r.bytes, both);
    EXPECT_EQ(fs()->opened, (std::vector<std::u16string>{u"boot\\a.img", u"b.img"}));
    // b fits into the slack of a's page.
    EXPECT_EQ(fw().count("AllocatePages"), 1u);
    EXPECT_EQ(fs()->open_now, 0);
    EXPECT_EQ(fw().console_text(), from_files);
}

// The 5000 bytes of the first file take two pages and leave 3192 bytes free, too few for the next
// 9000. The 14000 bytes together need a new area, into which the first file's bytes must be
// carried over before the old pages are freed.
TEST_P(initrd, a_growing_area_moves_and_frees_the_old_one)
{
    file_system files;
    files.files[u"a"] = {pattern(5000, 1)};
    files.files[u"b"] = {pattern(9000, 2)};
    result r = load(image(u"initrd=a initrd=b", &files));
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::vector<uint8_t> both = pattern(5000, 1);
    std::vector<uint8_t> b = pattern(9000, 2);
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(r.bytes, both);
    EXPECT_EQ(fw().count("AllocatePages"), 2u);
    EXPECT_EQ(fw().count("FreePages"), 1u);
}

TEST_P(initrd, files_are_read_in_pieces_of_one_mebibyte)
{
    for (bool nochunk : {false, true}) {
        restart();
        stub_nochunk = nochunk;
        file_system files;
        // 2.5 MiB, so the pieces are two full ones and a half one; with stub_nochunk set, a single
        // read asks for everything.
        files.files[u"big"] = {pattern(0x280000, 9)};
        result r = load(image(u"initrd=big", &files));
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.bytes, pattern(0x280000, 9));
        std::vector<uint64_t> reads = nochunk ? std::vector<uint64_t>{0x280000}
                                              : std::vector<uint64_t>{0x100000, 0x100000, 0x80000};
        EXPECT_EQ(fs()->reads, reads) << nochunk;
    }
}

TEST_P(initrd, option_scanning)
{
    struct scan_case {
        const char* name;
        std::u16string options;
        // Serves twice: these files are created for the case, and they are the names expected to
        // be opened, in this order.
        std::vector<std::u16string> opened;
    };
    std::u16string x255(255, u'x');
    // "initrd=" is matched anywhere, also inside a word, and quotes mean nothing, so a closing
    // quote becomes part of the name. After a name is cut at 255 units the scan resumes right
    // there, which is how the "initrd=b" behind the x's is found.
    const scan_case cases[] = {
        {"prefix as the last seven units", u"quiet initrd=", {}},
        {"inside a word and quotes", u"xinitrd=a \"initrd=b\"", {u"a", u"b\""}},
        {"line feed and 0 end a name", std::u16string(u"initrd=a\ninitrd=b") + u'\0' + u"c",
         {u"a", u"b"}},
        {"a name of 300 units is cut at 255; the search goes on inside it",
         u"initrd=" + x255 + u"initrd=b", {x255, u"b"}},
        {"backslashes are skipped too", u"initrd=\\/\\b", {u"b"}},
    };
    for (const scan_case& c : cases) {
        restart();
        file_system files;
        for (const std::u16string& name : c.opened)
            files.files[name] = {pattern(10, 1)};
        result r = load(image(c.options, &files));
        EXPECT_EQ(r.status, EFI_SUCCESS) << c.name;
        EXPECT_EQ(fs()->opened, c.opened) << c.name;
        EXPECT_EQ(r.table != nullptr, !c.opened.empty()) << c.name;
    }
}

TEST_P(initrd, file_road_failures)
{
    struct failure_case {
        const char* name;
        // Breaks one thing in a file system that holds a good a.img and b.img.
        void (*setup)(file_system&);
        efi_status_t status; // of load_initrd_image
        std::string messages;
    };
    const std::string read_failed = "EFI stub: ERROR: Failed to read file\r\n";
    // Most cases fail at the second file, when the first is already in memory. In the wrapping
    // case the sum 100 + (2^64 - 51) would come out as 49, which seems to fit a's page, so it must
    // be refused as an overflow. A read that delivers nothing must fail as well, since repeating
    // it would make no progress.
    const failure_case cases[] = {
        {"second file missing", [](file_system& f) { f.files.erase(u"b.img"); }, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to open file: b.img\r\n" + failed(EFI_NOT_FOUND)},
        {"file info refused",
         [](file_system& f) { f.files[u"b.img"].info_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to get file info\r\n" + failed(EFI_DEVICE_ERROR)},
        {"read fails", [](file_system& f) { f.files[u"b.img"].read_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR, read_failed + failed(EFI_DEVICE_ERROR)},
        {"read delivers nothing", [](file_system& f) { f.files[u"b.img"].reported_read = 0; },
         EFI_LOAD_ERROR, read_failed + failed(EFI_LOAD_ERROR)},
        {"read claims more than asked",
         [](file_system& f) { f.files[u"b.img"].reported_read = 5000; }, EFI_LOAD_ERROR,
         read_failed + failed(EFI_LOAD_ERROR)},
        {"sizes that wrap",
         [](file_system& f) { f.files[u"b.img"].reported_file_size = ~0ull - 50; },
         EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for files\r\n" +
             failed(EFI_OUT_OF_RESOURCES)},
        {"volume refused", [](file_system& f) { f.open_volume_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to open volume\r\n" + failed(EFI_DEVICE_ERROR)},
    };
    for (const failure_case& c : cases) {
        restart();
        file_system files;
        files.files[u"a.img"] = {pattern(100, 1)};
        files.files[u"b.img"] = {pattern(200, 2)};
        // Has to come before image(), which passes the file system to the fake.
        c.setup(files);
        result r = load(image(u"initrd=a.img initrd=b.img", &files));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_FALSE(r.table) << c.name;
        EXPECT_EQ(fw().console_text(), c.messages) << c.name;
        EXPECT_EQ(fs()->open_now, 0) << c.name;
        // a's pages freed: a leak would show in the fake's check.
    }
}

TEST_P(initrd, no_file_system_or_empty_files_mean_no_initrd)
{
    // The image's device offers no simple file system.
    result r = load(image(u"initrd=a.img"));
    // A missing file system is reported but is no error for the caller, unlike a volume that
    // refuses to open.
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_FALSE(r.table);
    EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");

    restart();
    file_system files;
    // A file of size 0. The total stays 0, so no pages are allocated and no table is installed.
    files.files[u"empty"] = {};
    r = load(image(u"initrd=empty", &files));
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_FALSE(r.table);
    EXPECT_EQ(fw().count("AllocatePages"), 0u);
    EXPECT_EQ(fw().console_text(), "");
}

TEST_P(initrd, soft_limit_first_then_hard)
{
    file_system files;
    files.files[u"a"] = {pattern(100, 1)};
    const void* li = image(u"initrd=a", &files);
    // Refuses just the first allocation, the one under the soft limit. The second, under the hard
    // limit, then succeeds, and the count covers both.
    fw().fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    result r = load(li, 0x10000000, ~0ull);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(fw().count("AllocatePages"), 2u);
}

TEST_P(initrd, names_that_are_device_paths)
{
    std::vector<uint8_t> disk = fakefw::vendor_hw_node(0x40);
    std::vector<uint8_t> disk_path = disk;
    std::vector<uint8_t> end = fakefw::end_node();
    // The volume's own path is the disk node closed by an end node. The named paths below start
    // with the same disk node, which is what leads to this volume.
    disk_path.insert(disk_path.end(), end.begin(), end.end());

    std::u16string long_name(300, u'n');
    fakefw::text_to_path_behaviour texts;
    auto with_file = [&](const std::u16string& name) {
        std::vector<uint8_t> p = disk;
        std::vector<uint8_t> f = fakefw::file_path_node(name);
        p.insert(p.end(), f.begin(), f.end());
        return p;
    };
    texts.paths[u"disk:rd.img"] = with_file(u"\\rd.img");
    texts.paths[u"disk:long"] = with_file(long_name);
    // Two hardware nodes and no file node: the volume is found, but what remains of the path names
    // no file.
    std::vector<uint8_t> not_a_file = disk;
    std::vector<uint8_t> hw = fakefw::vendor_hw_node(0x50);
    not_a_file.insert(not_a_file.end(), hw.begin(), hw.end());
    texts.paths[u"disk:odd"] = not_a_file;

    // The file part of the path is opened on the volume the path names.
    file_system on_disk;
    // The name in a file-path node is used as it stands, so its leading backslash stays, unlike
    // with names opened from the option text.
    on_disk.files[u"\\rd.img"] = {pattern(300, 6)};
    on_disk.files[std::u16string(255, u'n')] = {pattern(30, 7)};
    uint64_t disk_fs = 0;
    // Repeated after restart(), which also gives disk_fs its new handle.
    auto setup = [&] {
        fakefw::add_text_to_path(fw(), texts);
        disk_fs = fakefw::add_file_system(fw(), on_disk, disk_path);
    };
    setup();
    // The image's own device has no file system here, so both files can only come from the volume
    // named by the path.
    result r = load(image(u"initrd=disk:rd.img initrd=disk:long"));
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::vector<uint8_t> both = pattern(300, 6);
    std::vector<uint8_t> second = pattern(30, 7);
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(r.bytes, both);
    // A file-path name of 300 units is cut to 255 and terminated.
    EXPECT_EQ(fakefw::file_system_of(fw(), disk_fs)->opened,
              (std::vector<std::u16string>{u"\\rd.img", std::u16string(255, u'n')}));

    // A path that ends in something other than a file.
    restart();
    setup();
    r = load(image(u"initrd=disk:odd"));
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_FALSE(r.table);
    EXPECT_EQ(fw().console_text(),
              std::string("EFI stub: WARNING: Unexpected device path node type: (1, 4)\r\n") +
                  failed(EFI_LOAD_ERROR));
}

TEST_P(initrd, load_initrd_files_checks_its_out_pointers)
{
    file_system files;
    files.files[u"a"] = {pattern(10, 1)};
    const void* li = image(u"initrd=a", &files);
    uint64_t addr = 0, size = 0;
    // Both start as 0, which is EFI_SUCCESS, so a call that did not report the error would fail
    // the checks.
    efi_status_t s1 = 0, s2 = 0;
    run([&] {
        // The length is in bytes: seven UTF-16 units make 14. Each call leaves out one out
        // pointer, and it must be refused before any memory is allocated.
        s1 = load_initrd_files(li, u"initrd=", 14, 0, ~0ull, nullptr, &size);
        s2 = load_initrd_files(li, u"initrd=", 14, 0, ~0ull, &addr, nullptr);
    });
    EXPECT_EQ(s1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(s2, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw().count("AllocatePages"), 0u);
}

} // namespace
