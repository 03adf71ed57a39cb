/*
 * Sorts the relocations the linker left in a kernel ELF into three lists of 32-bit field
 * addresses, then lays those lists out as one table of zero-separated words. classify walks the
 * relocation sections that apply to loaded sections, works out for each entry whether the field
 * moves and whether its symbol moves, and then lists the field, passes over it because its value
 * is unaffected, or ends the run through tool::fail. The small helpers answer those two questions
 * and turn a field address into a table entry. serialize takes the finished lists; nothing in the
 * table labels a list, so their order is part of the format.
 */
#include "tools/pipeline/kreltab_lib.h"

#include <algorithm>
#include <cstring>
#include <elf.h>

namespace reltab {

const char* type_name(uint32_t type)
{
    // Indexed by relocation number, so the order matters and the two unused slots must stay: type
    // 41 finds R_X86_64_GOTPCRELX only because 39 and 40 are filled.
    static const char* const names[] = {
        "R_X86_64_NONE", "R_X86_64_64", "R_X86_64_PC32", "R_X86_64_GOT32", "R_X86_64_PLT32",
        "R_X86_64_COPY", "R_X86_64_GLOB_DAT", "R_X86_64_JUMP_SLOT", "R_X86_64_RELATIVE",
        "R_X86_64_GOTPCREL", "R_X86_64_32", "R_X86_64_32S", "R_X86_64_16", "R_X86_64_PC16",
        "R_X86_64_8", "R_X86_64_PC8", "R_X86_64_DTPMOD64", "R_X86_64_DTPOFF64", "R_X86_64_TPOFF64",
        "R_X86_64_TLSGD", "R_X86_64_TLSLD", "R_X86_64_DTPOFF32", "R_X86_64_GOTTPOFF",
        "R_X86_64_TPOFF32", "R_X86_64_PC64", "R_X86_64_GOTOFF64", "R_X86_64_GOTPC32",
        "R_X86_64_GOT64", "R_X86_64_GOTPCREL64", "R_X86_64_GOTPC64", "R_X86_64_GOTPLT64",
        "R_X86_64_PLTOFF64", "R_X86_64_SIZE32", "R_X86_64_SIZE64", "R_X86_64_GOTPC32_TLSDESC",
        "R_X86_64_TLSDESC_CALL", "R_X86_64_TLSDESC", "R_X86_64_IRELATIVE", "R_X86_64_RELATIVE64",
        "R_X86_64_unused39", "R_X86_64_unused40", "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX",
    };
    if (type < sizeof names / sizeof names[0])
        return names[type];
    return "R_X86_64_unknown";
}

namespace {

// No upper bound is needed because the range runs to the top of the 64-bit space:
// 0xffffffff80000000 is inside, while 0xffffffff7fffffff and a zero-based address such as 0x1000
// are not.
bool in_kernel_space(uint64_t a) { return a >= kernel_space_start; }

enum class target_kind { moves, fixed };

// A target moves with the virtual base when its address lies in the kernel's
// range. The symbol's value decides, not its section: linker-script symbols
// such as the per-CPU load address sit in the zero-based section yet name a
// kernel address, and absolute or undefined weak symbols name fixed values.
target_kind kind_of(const tool::elf_symbol& s)
{
    // Tested before the value, so an undefined symbol is fixed whatever value it carries. This
    // covers the null symbol at index 0, which relocations without a symbol refer to.
    if (s.shndx == SHN_UNDEF)
        return target_kind::fixed;
    return in_kernel_space(s.value) ? target_kind::moves : target_kind::fixed;
}

// Builds every entry that reaches a list, and doubles as the check that the field can be named at
// all. Field 0xffffffff81234560 becomes 0x81234560, and its set top bit brings the upper half back
// on sign extension. Every accepted field has that bit set, so an entry is never 0 and 0 stays
// free to separate the lists.
uint32_t entry_for(const tool::elf_file& elf, uint64_t field, uint32_t type)
{
    if (!in_kernel_space(field))
        tool::fail("%s: unrepresentable relocation %s at 0x%llx: the field lies outside the "
                   "kernel's virtual range and cannot be named by a 32-bit entry",
                   elf.path.c_str(), type_name(type), static_cast<unsigned long long>(field));
    return static_cast<uint32_t>(field);
}

}  // namespace

lists classify(const tool::elf_file& elf)
{
    lists out;
    bool any_rela = false;
    for (const auto& rs : elf.sections) {
        if (rs.type != SHT_RELA && rs.type != SHT_REL)
            continue;
        // sh_info is the index of the section being patched. 0 names no section, so such a table
        // has no target to examine.
        if (rs.info == 0 || rs.info >= elf.sections.size())
            continue;
        const tool::elf_section& target = elf.sections[rs.info];
        if (!(target.flags & SHF_ALLOC))
            continue;  // debug information and other non-loaded sections
        if (rs.type == SHT_REL)
            tool::fail("%s: section %s uses REL relocations, which x86-64 kernels do not use",
                       elf.path.c_str(), rs.name.c_str());
        // Records that a table exists, not that it has entries: an empty one still shows that
        // relocations were kept in the link.
        any_rela = true;
        if (rs.offset + rs.size > elf.bytes.size())
            tool::fail("%s: relocation section %s lies beyond the end of the file",
                       elf.path.c_str(), rs.name.c_str());
        // An entry is 24 bytes: offset, info and addend, 8 bytes each. The addend is not read,
        // because classification rests on the symbol alone. The copies below keep host byte order,
        // so the tool has to run on a little-endian machine.
        for (uint64_t off = 0; off + 24 <= rs.size; off += 24) {
            const uint8_t* p = elf.bytes.data() + rs.offset + off;
            uint64_t r_offset, r_info;
            std::memcpy(&r_offset, p, 8);
            std::memcpy(&r_info, p + 8, 8);
            // Info packs two numbers: 0x0000000500000002 is symbol 5 with type 2, R_X86_64_PC32.
            uint32_t type = static_cast<uint32_t>(r_info & 0xffffffff);
            uint32_t symi = static_cast<uint32_t>(r_info >> 32);
            // Executables carry the field's virtual address; objects a section offset.
            uint64_t field = elf.e_type == ET_REL ? target.addr + r_offset : r_offset;
            if (type == R_X86_64_NONE)
                continue;
            // Must come before the lookup below. In a file without a symbol table the list is
            // empty, so any entry other than R_X86_64_NONE stops here.
            if (symi >= elf.symbols.size())
                tool::fail("%s: relocation %s at 0x%llx names symbol %u, beyond the symbol table",
                           elf.path.c_str(), type_name(type),
                           static_cast<unsigned long long>(field), symi);
            target_kind k = kind_of(elf.symbols[symi]);
            bool field_moves = in_kernel_space(field);
            // An absolute field changes only when its target moves; a PC-relative one depends on
            // both ends, and keeps its value when both move or neither does.
            switch (type) {
            case R_X86_64_64:
                if (k == target_kind::moves)
                    out.rel64.push_back(entry_for(elf, field, type));
                break;
            case R_X86_64_32:
            case R_X86_64_32S:
                if (k == target_kind::moves)
                    out.rel32.push_back(entry_for(elf, field, type));
                break;
            case R_X86_64_PC32:
            case R_X86_64_PLT32:
                // S - P: changes only when exactly one of field and target moves.
                if (k == target_kind::fixed && field_moves)
                    out.inverse32.push_back(entry_for(elf, field, type));
                else if (k == target_kind::moves && !field_moves)
                    entry_for(elf, field, type);  // fails: a fixed field pointing into the kernel
                break;
            case R_X86_64_PC8:
            case R_X86_64_PC16:
            case R_X86_64_PC64:
                // True when exactly one end moves. The 32-bit case above can list one of those two
                // situations; here both are errors.
                if ((k == target_kind::moves) != field_moves)
                    tool::fail("%s: unrepresentable relocation %s at 0x%llx: no list adjusts a "
                               "field of this width by the virtual offset",
                               elf.path.c_str(), type_name(type),
                               static_cast<unsigned long long>(field));
                break;
            case R_X86_64_8:
            case R_X86_64_16:
                if (k == target_kind::moves)
                    tool::fail("%s: unrepresentable relocation %s at 0x%llx: a kernel address "
                               "does not fit the field",
                               elf.path.c_str(), type_name(type),
                               static_cast<unsigned long long>(field));
                break;
            // GOT and TLS types land here too, so a new kind of relocation stops the build until
            // someone decides how it behaves.
            default:
                tool::fail("%s: cannot classify relocation type %u (%s) at 0x%llx",
                           elf.path.c_str(), type, type_name(type),
                           static_cast<unsigned long long>(field));
            }
        }
    }
    if (!any_rela)
        tool::fail("%s: no relocation sections for allocated sections (link with --emit-relocs)",
                   elf.path.c_str());
    // Sorting makes the table depend on the addresses alone, not on the order of sections in the
    // file.
    std::sort(out.rel64.begin(), out.rel64.end());
    std::sort(out.rel32.begin(), out.rel32.end());
    std::sort(out.inverse32.begin(), out.inverse32.end());
    return out;
}

// Each list is preceded by a 0 word even when it is empty, so a reader can always count
// separators: three empty lists give 12 zero bytes, and one entry in each gives 24 bytes.
std::vector<uint8_t> serialize(const lists& l)
{
    std::vector<uint32_t> words;
    words.push_back(0);
    words.insert(words.end(), l.rel64.begin(), l.rel64.end());
    words.push_back(0);
    words.insert(words.end(), l.inverse32.begin(), l.inverse32.end());
    words.push_back(0);
    // The boot image reads backwards from the end: the 32-bit list comes first
    // for it, so it is stored last, in reverse order of reading.
    words.insert(words.end(), l.rel32.rbegin(), l.rel32.rend());
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

}  // namespace reltab
