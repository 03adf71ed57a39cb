// kreltab: builds the kernel relocation table from a kernel ELF linked with
// --emit-relocs. Every field in an allocated section whose value depends on
// where the kernel's virtual base ends up is listed; a field the boot image
// could not patch correctly is a hard error, so nothing is missed silently.
//
// Output (little-endian u32 words, forward in memory; the boot image reads it
// backwards from its end):
//   0 | 64-bit list | 0 | inverse 32-bit list | 0 | 32-bit list
// Each entry is the link-time virtual address of the field truncated to 32
// bits; it sign-extends back to the full address.
#include "tools/pipeline/kreltab_lib.h"
#include "tools/pipeline/toolutil.h"

#include <cstring>

int main(int argc, char** argv)
{
    tool::set_tool_name("kreltab");
    std::string in, out;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-o") && i + 1 < argc)
            out = argv[++i];
        else if (argv[i][0] != '-' && in.empty())
            in = argv[i];
        else
            tool::fail("usage: kreltab <kernel.elf> -o <table>");
    }
    if (in.empty() || out.empty())
        tool::fail("usage: kreltab <kernel.elf> -o <table>");
    tool::elf_file elf(in);
    reltab::lists l = reltab::classify(elf);
    tool::output_set o;
    o.add(out, reltab::serialize(l));
    o.commit();
    return 0;
}
