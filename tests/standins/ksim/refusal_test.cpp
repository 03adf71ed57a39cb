// ksim refuses damaged module files with a message naming the damage, and
// leaves nothing mapped, allocated or registered (the suite runs under
// ASan/UBSan, so a read outside the file fails it too). The module checker
// refuses each of them too, with a reason and without crashing: it must
// never pass a file the loader refuses.
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "kavro_release.h"
#include "tests/standins/ksim/ksim_fixture.h"
#include "tests/standins/ksim/module_file.h"

namespace {

struct damage {
    const char* name;
    void (*apply)(module_file& f);
    const char* message;  // the loader's
    int error;            // the negative error number the load returns
    // The checker's reason; null where only the place of loading or the
    // memory the loader gets decides.
    const char* checker;
    unsigned failing_mapping = 0;  // the loader's n-th mapping of memory fails (0: none)
};

void set_type(Elf64_Rela* r, uint32_t type)
{
    r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), type);
}

Elf64_Sym* symbol_of(module_file& f, const Elf64_Rela* r)
{
    size_t n;
    return f.symbols(&n) + ELF64_R_SYM(r->r_info);
}

Elf64_Sym* symbol_named(module_file& f, const std::string& name)
{
    size_t n;
    Elf64_Sym* y = f.symbols(&n);
    for (size_t i = 0; i < n; ++i)
        if (f.symbol_name(y[i]) == name)
            return &y[i];
    throw std::runtime_error("no symbol " + name);
}

void intact(module_file&) {}

const damage table[] = {
    {"empty_file", [](module_file& f) { f.bytes.clear(); }, "file too short", -ENOEXEC, "not an ELF file"},
    {"bad_magic", [](module_file& f) { f.bytes[1] = 'X'; }, "bad ELF magic", -ENOEXEC, "not an ELF file"},
    {"elf32_class", [](module_file& f) { f.bytes[EI_CLASS] = ELFCLASS32; }, "not a little-endian ELF64",
     -ENOEXEC, "not an ELF64 x86-64 file"},
    {"executable_type", [](module_file& f) { f.header()->e_type = ET_EXEC; }, "not a relocatable object",
     -ENOEXEC, "expected a relocatable object"},
    {"wrong_machine", [](module_file& f) { f.header()->e_machine = EM_386; }, "not an x86-64 object",
     -ENOEXEC, "not an ELF64 x86-64 file (e_machine 3)"},
    {"elf_flags", [](module_file& f) { f.header()->e_flags = 1; }, "ELF flags not zero", -ENOEXEC,
     "ELF e_flags 0x1, expected 0"},
    {"truncated_file", [](module_file& f) { f.bytes.resize(f.bytes.size() / 2); },
     "section header table outside the file", -ENOEXEC, "section header table outside the file"},
    {"section_beyond_end", [](module_file& f) { f.section(".text")->sh_size = f.bytes.size(); },
     "extends beyond the end of the file", -ENOEXEC, "lies outside the file"},
    {"section_one_byte_past_the_end",
     [](module_file& f) {
         // One byte more than `sections_ending_at_the_end_of_the_file_load`.
         f.move_to_end(".modinfo");
         f.section(".modinfo")->sh_size += 1;
     },
     "extends beyond the end of the file", -ENOEXEC, "lies outside the file"},
    {"section_offset_beyond_end",
     [](module_file& f) { f.section("__versions")->sh_offset = f.bytes.size() + 64; },
     "extends beyond the end of the file", -ENOEXEC, "lies outside the file"},
    {"section_size_wraps", [](module_file& f) { f.section(".rodata")->sh_size = ~uint64_t{7}; },
     "extends beyond the end of the file", -ENOEXEC, "lies outside the file"},
    {"huge_bss", [](module_file& f) { f.section(".bss")->sh_size = uint64_t{1} << 40; }, "section too large",
     -ENOEXEC, "section .bss is 1099511627776 bytes, more than the 67108864"},
    {"alignment_not_a_power_of_two", [](module_file& f) { f.section(".data")->sh_addralign = 24; },
     "section alignment invalid", -ENOEXEC, "section .data: alignment 24 is not a power of two"},
    {"huge_section_count", [](module_file& f) { f.header()->e_shnum = 0xffff; },
     "section header table outside the file", -ENOEXEC, "section header table outside the file"},
    {"section_header_table_misaligned",
     [](module_file& f) {
         // A copy of the table at the end, 4 bytes off its 8-byte alignment.
         const auto* h = f.header();
         std::vector<uint8_t> table(f.bytes.begin() + h->e_shoff,
                                    f.bytes.begin() + h->e_shoff + h->e_shnum * sizeof(Elf64_Shdr));
         f.bytes.resize((f.bytes.size() + 7) / 8 * 8 + 4);
         f.header()->e_shoff = f.bytes.size();
         f.bytes.insert(f.bytes.end(), table.begin(), table.end());
     },
     "section header table not 8-byte aligned", -ENOEXEC, "8-byte aligned"},
    {"wrong_version_magic",
     [](module_file& f) { f.bytes[f.find_in(".modinfo", "6.7.8.2-veltrisano")] = '7'; },
     "version magic '7.7.8.2-veltrisano_05032024 SMP preempt mod_unload modversions ' should be", -ENOEXEC,
     "vermagic=7.7.8.2"},
    {"version_magic_without_trailing_blank",
     [](module_file& f) { f.bytes[f.find_in(".modinfo", "modversions ") + 11] = 0; }, "version magic",
     -ENOEXEC, "modversions\", expected"},
    {"checksum_mismatch", [](module_file& f) { f.bytes[f.find_in("__versions", "_printk") - 8] ^= 0x40; },
     "disagrees about version of symbol _printk", -ENOEXEC, "__versions checksum of _printk"},
    {"layout_checksum_mismatch",
     [](module_file& f) { f.bytes[f.find_in("__versions", "module_layout") - 8] ^= 1; },
     "disagrees about version of symbol module_layout", -ENOEXEC,
     "last __versions record is \"module_layout\" 0x3f9d701e"},
    {"version_record_nothing_exports",
     [](module_file& f) {
         // kfree becomes a defined symbol, its record names something else.
         symbol_named(f, "kfree")->st_shndx = SHN_ABS;
         f.bytes[f.find_in("__versions", "kfree")] = 'K';
     },
     "version record for Kfree, which nothing exports", -ENOENT,
     "__versions record for Kfree, which nothing exports"},
    {"missing_version_record",
     [](module_file& f) {
         // The last record (the layout's) takes kfree's place; one fewer record.
         Elf64_Shdr* v = f.section("__versions");
         size_t at = f.find_in("__versions", "kfree") - 8;
         std::memmove(&f.bytes[at], &f.bytes[v->sh_offset + v->sh_size - 64], 64);
         v->sh_size -= 64;
     },
     "no symbol version for kfree", -ENOEXEC, "import kfree has no __versions record"},
    {"unknown_relocation_type", [](module_file& f) { set_type(f.relas(".text").front(), R_X86_64_GOTPCREL); },
     "unknown relocation type 9 in .text", -ENOEXEC, "relocation type 9 at .text+"},
    {"symbol_index_out_of_range",
     [](module_file& f) {
         Elf64_Rela* r = f.relas(".text").front();
         r->r_info = ELF64_R_INFO(0x123456, ELF64_R_TYPE(r->r_info));
     },
     "symbol index 1193046 out of range", -ENOEXEC, "names symbol 1193046, beyond the symbol table"},
    {"symbol_index_out_of_range_in_a_later_section",
     [](module_file& f) {
         // Relocations of .rodata are not the first relocation section: the
         // refusal counts within its section and names the section patched.
         if (f.index(".rela.rodata") < f.index(".rela.text"))
             throw std::runtime_error(".rela.rodata comes first");
         Elf64_Rela* r = f.relas(".rodata").at(3);
         r->r_info = ELF64_R_INFO(0x123456, ELF64_R_TYPE(r->r_info));
     },
     "relocation 3 of .rodata: symbol index 1193046 out of range", -ENOEXEC, "relocation at .rodata+0x"},
    {"symbol_index_at_the_count",
     [](module_file& f) {
         // The relocation naming the last symbol, one further (the
         // undamaged file, loaded at the end, shows the last is accepted).
         size_t n;
         f.symbols(&n);
         for (size_t i = 1; i < f.header()->e_shnum; ++i)
             if (f.shdr(i)->sh_type == SHT_RELA)
                 for (auto* r : f.relas(f.name_of(i).substr(5)))
                     if (ELF64_R_SYM(r->r_info) == n - 1) {
                         r->r_info = ELF64_R_INFO(n, ELF64_R_TYPE(r->r_info));
                         return;
                     }
         throw std::runtime_error("no relocation names the last symbol");
     },
     " out of range (", -ENOEXEC, "beyond the symbol table"},
    {"relocation_outside_its_section",
     [](module_file& f) { f.relas(".data").front()->r_offset = f.section(".data")->sh_size; },
     "relocation outside its section .data", -ENOEXEC, "relocation at .data+"},
    {"relocation_into_the_record_name",
     [](module_file& f) { f.relas(".gnu.linkonce.this_module").front()->r_offset = offsetof(module, name); },
     "relocation into the module record outside its init and exit fields", -ENOEXEC,
     "module record has a stray relocation at offset 24"},
    {"record_init_relocation_not_64_bit",
     [](module_file& f) { set_type(f.relas(".gnu.linkonce.this_module").front(), R_X86_64_32S); },
     "relocation of type 11 into the module record's init field", -ENOEXEC,
     "module record init must be a 64-bit relocation to init_module"},
    {"two_module_records",
     [](module_file& f) { f.section(".comment")->sh_name = f.section(".gnu.linkonce.this_module")->sh_name; },
     "two module record sections", -ENOEXEC, "section .gnu.linkonce.this_module appears twice"},
    {"two_module_records_side_by_side",
     [](module_file& f) {
         // The section right after the record takes its name: the search
         // for a second one must start at the very next index.
         const size_t rec = f.index(".gnu.linkonce.this_module");
         f.shdr(rec + 1)->sh_name = f.shdr(rec)->sh_name;
     },
     "two module record sections", -ENOEXEC, "section .gnu.linkonce.this_module appears twice"},
    {"malformed_relocation_section", [](module_file& f) { f.section(".rela.text")->sh_entsize = 16; },
     "malformed relocation section .rela.text", -ENOEXEC, "relocation section .rela.text is malformed"},
    {"relocation_section_with_a_partial_entry", [](module_file& f) { f.section(".rela.text")->sh_size += 8; },
     "malformed relocation section .rela.text", -ENOEXEC, "relocation section .rela.text is malformed"},
    {"relocation_against_an_unloaded_section",
     [](module_file& f) {
         size_t n;
         Elf64_Sym* y = f.symbols(&n);
         size_t i = 0;
         while (y[i].st_shndx != f.index(".comment") || ELF64_ST_TYPE(y[i].st_info) != STT_SECTION)
             ++i;
         Elf64_Rela* r = f.relas(".data").front();
         r->r_info = ELF64_R_INFO(i, ELF64_R_TYPE(r->r_info));
     },
     "relocation against a section that is not loaded: .comment", -ENOEXEC,
     "in .comment, which is not loaded"},
    // Whether a value fits its field depends on where the module and its
    // symbols are put: this one fits for every symbol in the top 2 GiB,
    // where the ring-0 kernel loads modules. The checker cannot judge it.
    {"value_does_not_fit", [](module_file& f) { f.first_rela(".text", R_X86_64_32S)->r_addend = 0x7fffffff; },
     "does not fit its field", -ENOEXEC, nullptr},
    {"symbol_name_outside_table",
     [](module_file& f) {
         size_t n;
         f.symbols(&n)[1].st_name = 0x7fffffff;
     },
     "symbol name outside the name table", -ENOEXEC,
     "symbol 1: name offset 0x7fffffff outside the string table"},
    {"symbol_name_at_the_table_size",
     [](module_file& f) {
         size_t n;
         f.symbols(&n)[1].st_name = static_cast<uint32_t>(f.section(".strtab")->sh_size);
     },
     "symbol name outside the name table", -ENOEXEC, "outside the string table"},
    {"section_name_at_the_table_size",
     [](module_file& f) {
         // One past the name table's last byte (its terminator): the name
         // would be read from whatever follows the table.
         f.section(".comment")->sh_name = static_cast<uint32_t>(f.section(".shstrtab")->sh_size);
     },
     "section name outside the name table", -ENOEXEC, "outside the section name table"},
    {"symbol_in_reserved_section_index",
     [](module_file& f) { symbol_of(f, f.relas(".printk_index").front())->st_shndx = 0xfe00; },
     "symbol in a missing section", -ENOEXEC, "lies in section 65024, which does not exist"},
    {"symbol_in_missing_section",
     [](module_file& f) { symbol_named(f, "_ZL10sample_sum")->st_shndx = f.header()->e_shnum; },
     "symbol in a missing section", -ENOEXEC, "(_ZL10sample_sum) lies in section"},
    {"symbol_outside_its_section",
     [](module_file& f) { symbol_named(f, "_ZL10sample_sum")->st_value = f.section(".bss")->sh_size + 1; },
     "symbol outside its section: _ZL10sample_sum", -ENOEXEC,
     "(_ZL10sample_sum) lies outside its section .bss"},
    {"common_symbol", [](module_file& f) { symbol_named(f, "_ZL10sample_sum")->st_shndx = SHN_COMMON; },
     "common symbol _ZL10sample_sum", -ENOEXEC, "(_ZL10sample_sum) is a common symbol"},
    {"unnamed_import", [](module_file& f) { symbol_named(f, "kfree")->st_name = 0; },
     "unnamed undefined symbol", -ENOEXEC, "is undefined and has no name"},
    {"record_name_differs", [](module_file& f) { f.data(".gnu.linkonce.this_module")[24] = 'S'; },
     "module record name differs from the name key", -ENOEXEC, "module record name is \"Sample\""},
    {"return_site_misplaced", [](module_file& f) { f.relas(".return_sites").front()->r_addend += 1; },
     ".return_sites entry 0 does not name the instruction it promises", -ENOEXEC,
     "which holds no return-thunk jump"},
    {"fentry_site_misplaced", [](module_file& f) { f.relas("__mcount_loc").back()->r_addend += 5; },
     "__mcount_loc entry", -ENOEXEC, "which holds no __fentry__ call"},
    {"retpoline_site_on_a_direct_call",
     [](module_file& f) {
         auto* from = f.relas(".call_sites").front();
         f.relas(".retpoline_sites").front()->r_addend = from->r_addend;
     },
     ".retpoline_sites entry 0 does not name the instruction it promises", -ENOEXEC,
     "which holds no indirect-thunk branch"},
    {"parameter_pointing_outside",
     [](module_file& f) {
         for (auto* r : f.relas("__param"))
             if (r->r_offset == offsetof(kernel_param, arg))
                 r->r_addend += 1 << 20;
     },
     "parameter record 0 is malformed", -ENOEXEC, "arg does not point to the variable sample_count"},
    {"no_modinfo", [](module_file& f) { f.bytes[f.find_in(".shstrtab", ".modinfo") + 1] = 'M'; },
     "no module information", -ENOEXEC, "missing section .modinfo"},
    // The file is sound; the loader's own memory runs out: for its tables
    // (its first mapping), the core image (second) or the init image (third).
    {"no_memory_for_the_tables", intact, "out of memory for the module tables", -ENOMEM, nullptr, 1},
    {"no_memory_for_the_core", intact, "out of memory for the module image", -ENOMEM, nullptr, 2},
    {"no_memory_for_the_init_image", intact, "out of memory for the module image", -ENOMEM, nullptr, 3},
};

class refusal : public ksim_test {};

TEST_P(refusal, every_damaged_file_is_refused_with_its_message)
{
    const auto good = module_file::read(module_path("sample"));
    ASSERT_FALSE(good.bytes.empty());
    for (const auto& d : table) {
        SCOPED_TRACE(d.name);
        module_file f = good;
        d.apply(f);
        ksim::fail_nth_mapping(d.failing_mapping);
        EXPECT_EQ(ksim::load_bytes(f.bytes), d.error);
        ksim::fail_nth_mapping(0);
        EXPECT_NE(ksim::last_error().find(d.message), std::string::npos) << ksim::last_error();
        expect_nothing_left();
    }
    // The undamaged file still loads: the damage, not the fixture, refused them.
    ASSERT_EQ(ksim::load_bytes(good.bytes), 0) << ksim::last_error();
    EXPECT_EQ(ksim::unload("sample"), 0);
    expect_nothing_left();
}

// A section may end exactly where the file does, and an empty one may
// start there.
TEST_P(refusal, sections_ending_at_the_end_of_the_file_load)
{
    auto f = module_file::read(module_path("sample"));
    ASSERT_FALSE(f.bytes.empty());
    const std::string modinfo(reinterpret_cast<const char*>(f.data(".modinfo")),
                              f.section(".modinfo")->sh_size);
    f.move_to_end(".modinfo");  // loaded, and its terminator is the file's last byte
    f.section(".note.GNU-stack")->sh_offset = f.bytes.size();
    ASSERT_EQ(f.section(".note.GNU-stack")->sh_size, 0u);
    ASSERT_EQ(ksim::load_bytes(f.bytes), 0) << ksim::last_error();
    const kmod::image* m = ksim::image_of("sample");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->modinfo, m->modinfo_size), modinfo);
    EXPECT_EQ(ksim::unload("sample"), 0);
    expect_nothing_left();
}

KSIM_BOTH_SITE_MODES(refusal);

// The checker on each damaged file: one reason per line, exit status 1, no
// crash and no sanitizer report (it is built with ASan/UBSan here).
struct checked {
    int status;  // exit status, or -signal
    std::string output;
};

checked run_checker(const std::vector<uint8_t>& bytes)
{
    char path[] = "/tmp/refusal_XXXXXX.ko";
    int fd = mkstemps(path, 3);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const std::string cmd = std::string(KSIM_KOCHECK)
        + " --expect " KSIM_EXPECTATIONS " --name sample --vermagic '" KAVRO_VERMAGIC
          "' --symvers " KSIM_KERNEL_SYMVERS " --exports " KSIM_MODULE_DIR "/sample.symvers "
        + path + " 2>&1";
    checked c{};
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        c.output.append(buf, n);
    int st = pclose(p);
    unlink(path);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return c;
}

TEST(refusal_by_checker, every_damaged_file_is_refused_with_a_reason)
{
    const auto good = module_file::read(std::string(KSIM_MODULE_DIR) + "/sample.ko");
    ASSERT_FALSE(good.bytes.empty());
    checked ok = run_checker(good.bytes);
    ASSERT_EQ(ok.status, 0) << ok.output;
    for (const auto& d : table) {
        if (!d.checker)
            continue;
        SCOPED_TRACE(d.name);
        module_file f = good;
        d.apply(f);
        checked c = run_checker(f.bytes);
        EXPECT_EQ(c.status, 1) << c.output;
        EXPECT_NE(c.output.find(d.checker), std::string::npos) << c.output;
        std::istringstream lines(c.output);
        std::string line;
        while (std::getline(lines, line))
            EXPECT_EQ(line.rfind("kocheck: ", 0), 0u) << line;
    }
}

}  // namespace
