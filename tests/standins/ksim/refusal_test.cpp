// ksim refuses damaged module files with a message naming the damage, and
// leaves nothing mapped, allocated or registered (the suite runs under
// ASan/UBSan, so a read outside the file fails it too).
#include "tests/standins/ksim/ksim_fixture.h"
#include "tests/standins/ksim/module_file.h"

namespace {

struct damage {
    const char* name;
    void (*apply)(module_file& f);
    const char* message;
};

void set_type(Elf64_Rela* r, uint32_t type)
{
    r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), type);
}

const damage table[] = {
    {"empty_file", [](module_file& f) { f.bytes.clear(); }, "file too short"},
    {"bad_magic", [](module_file& f) { f.bytes[1] = 'X'; }, "bad ELF magic"},
    {"elf32_class", [](module_file& f) { f.bytes[EI_CLASS] = ELFCLASS32; }, "not a little-endian ELF64"},
    {"executable_type", [](module_file& f) { f.header()->e_type = ET_EXEC; }, "not a relocatable object"},
    {"wrong_machine", [](module_file& f) { f.header()->e_machine = EM_386; }, "not an x86-64 object"},
    {"elf_flags", [](module_file& f) { f.header()->e_flags = 1; }, "ELF flags not zero"},
    {"truncated_file", [](module_file& f) { f.bytes.resize(f.bytes.size() / 2); },
     "section header table outside the file"},
    {"section_beyond_end", [](module_file& f) { f.section(".text")->sh_size = f.bytes.size(); },
     "extends beyond the end of the file"},
    {"section_offset_beyond_end",
     [](module_file& f) { f.section("__versions")->sh_offset = f.bytes.size() + 64; },
     "extends beyond the end of the file"},
    {"huge_section_count", [](module_file& f) { f.header()->e_shnum = 0xffff; },
     "section header table outside the file"},
    {"wrong_version_magic",
     [](module_file& f) { f.bytes[f.find_in(".modinfo", "6.7.8.2-veltrisano")] = '7'; },
     "version magic '7.7.8.2-veltrisano_05032024 SMP preempt mod_unload modversions ' should be"},
    {"version_magic_without_trailing_blank",
     [](module_file& f) { f.bytes[f.find_in(".modinfo", "modversions ") + 11] = 0; }, "version magic"},
    {"checksum_mismatch", [](module_file& f) { f.bytes[f.find_in("__versions", "_printk") - 8] ^= 0x40; },
     "disagrees about version of symbol _printk"},
    {"layout_checksum_mismatch",
     [](module_file& f) { f.bytes[f.find_in("__versions", "module_layout") - 8] ^= 1; },
     "disagrees about version of symbol module_layout"},
    {"version_record_nothing_exports",
     [](module_file& f) {
         // kfree becomes a defined symbol, its record names something else.
         size_t n;
         Elf64_Sym* y = f.symbols(&n);
         for (size_t i = 0; i < n; ++i)
             if (f.symbol_name(y[i]) == "kfree")
                 y[i].st_shndx = SHN_ABS;
         f.bytes[f.find_in("__versions", "kfree")] = 'K';
     },
     "version record for Kfree, which nothing exports"},
    {"missing_version_record",
     [](module_file& f) {
         // The last record (the layout's) takes kfree's place; one fewer record.
         Elf64_Shdr* v = f.section("__versions");
         size_t at = f.find_in("__versions", "kfree") - 8;
         std::memmove(&f.bytes[at], &f.bytes[v->sh_offset + v->sh_size - 64], 64);
         v->sh_size -= 64;
     },
     "no symbol version for kfree"},
    {"unknown_relocation_type", [](module_file& f) { set_type(f.relas(".text").front(), R_X86_64_GOTPCREL); },
     "unknown relocation type 9 in .text"},
    {"symbol_index_out_of_range",
     [](module_file& f) {
         Elf64_Rela* r = f.relas(".text").front();
         r->r_info = ELF64_R_INFO(0x123456, ELF64_R_TYPE(r->r_info));
     },
     "symbol index 1193046 out of range"},
    {"relocation_outside_its_section",
     [](module_file& f) { f.relas(".data").front()->r_offset = f.section(".data")->sh_size; },
     "relocation outside its section .data"},
    {"relocation_into_the_record_name",
     [](module_file& f) { f.relas(".gnu.linkonce.this_module").front()->r_offset = offsetof(module, name); },
     "relocation into the module record outside its init and exit fields"},
    {"value_does_not_fit", [](module_file& f) { f.first_rela(".text", R_X86_64_32S)->r_addend = 0x7fffffff; },
     "does not fit its field"},
    {"symbol_name_outside_table",
     [](module_file& f) {
         size_t n;
         f.symbols(&n)[1].st_name = 0x7fffffff;
     },
     "symbol name outside the name table"},
    {"record_name_differs", [](module_file& f) { f.data(".gnu.linkonce.this_module")[24] = 'S'; },
     "module record name differs from the name key"},
    {"return_site_misplaced", [](module_file& f) { f.relas(".return_sites").front()->r_addend += 1; },
     ".return_sites entry 0 does not name the instruction it promises"},
    {"fentry_site_misplaced", [](module_file& f) { f.relas("__mcount_loc").back()->r_addend += 5; },
     "__mcount_loc entry"},
    {"retpoline_site_on_a_direct_call",
     [](module_file& f) {
         auto* from = f.relas(".call_sites").front();
         f.relas(".retpoline_sites").front()->r_addend = from->r_addend;
     },
     ".retpoline_sites entry 0 does not name the instruction it promises"},
    {"parameter_pointing_outside",
     [](module_file& f) {
         for (auto* r : f.relas("__param"))
             if (r->r_offset == offsetof(kernel_param, arg))
                 r->r_addend += 1 << 20;
     },
     "parameter record 0 is malformed"},
    {"no_modinfo", [](module_file& f) { f.bytes[f.find_in(".shstrtab", ".modinfo") + 1] = 'M'; },
     "no module information"},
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
        EXPECT_LT(ksim::load_bytes(f.bytes), 0);
        EXPECT_NE(ksim::last_error().find(d.message), std::string::npos) << ksim::last_error();
        expect_nothing_left();
    }
    // The undamaged file still loads: the damage, not the fixture, refused them.
    ASSERT_EQ(ksim::load_bytes(good.bytes), 0) << ksim::last_error();
    EXPECT_EQ(ksim::unload("sample"), 0);
    expect_nothing_left();
}

KSIM_BOTH_SITE_MODES(refusal);

}  // namespace
