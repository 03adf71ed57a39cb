/*
 * Turns the bytes of an x86-64 relocatable object into a linked and protected module image, or
 * into an error number and a message. load drives one loader through fixed stages: the file's
 * structure, module information, symbol versions and relocation records are checked first, then
 * sections are placed, copied, relocated, patched at their listed sites and given page protection.
 * Later stages use what earlier ones proved without testing it again, so their order matters. They
 * share the loader's tables and the caller's image, which owns the mappings until release; memory
 * and symbol addresses come through env callbacks.
 */
#include "standins/ksim/kmod_loader.h"

#include <kavro/alternative.h>
#include <kavro/paravirt.h>
#include <kavro/static_call.h>

namespace kmod {

namespace {

// ELF64 records as the x86-64 ABI defines them (the loader carries its own:
// it runs where no system header exists).
struct ehdr {
    u8 ident[16];
    u16 type, machine;
    u32 version;
    u64 entry, phoff, shoff;
    u32 flags;
    u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
// File bytes are read through these structs by pointer cast, so each must match the file's record
// exactly. The assertions stop the build if a changed field or padding alters a record's size.
static_assert(sizeof(ehdr) == 64);
struct shdr {
    u32 name, type;
    u64 flags, addr, offset, size;
    u32 link, info;
    u64 addralign, entsize;
};
static_assert(sizeof(shdr) == 64);
struct sym {
    u32 name;
    u8 info, other;
    u16 shndx;
    u64 value, size;
};
static_assert(sizeof(sym) == 24);
struct rela {
    u64 offset, info;
    s64 addend;
};
static_assert(sizeof(rela) == 24);

enum : u8 { elfclass64 = 2, elfdata2lsb = 1 };
enum : u16 { et_rel = 1, em_x86_64 = 62 };
enum : u32 { sht_progbits = 1, sht_symtab = 2, sht_strtab = 3, sht_rela = 4, sht_nobits = 8, sht_rel = 9 };
enum : u64 { shf_write = 1, shf_alloc = 2, shf_exec = 4 };
// Values from shn_loreserve up are markers, not section numbers: shn_abs says that the symbol's
// value is already its address. Markers must be ruled out before sh[] or where[] is indexed with a
// symbol's shndx.
enum : u16 { shn_undef = 0, shn_loreserve = 0xff00, shn_abs = 0xfff1, shn_common = 0xfff2 };
// check_relocations refuses types outside this list, and the switch in relocate has no default
// case. A new type therefore needs a case in both; accepted but missing in relocate, it would be
// stored as a 4-byte absolute value without a range check.
enum : u32 { r_none = 0, r_64 = 1, r_pc32 = 2, r_plt32 = 4, r_32 = 10, r_32s = 11, r_pc64 = 24 };
constexpr u64 page = 4096;
// The negative error numbers a refused load returns.
enum : int { enoent = -2, enoexec = -8, enomem = -12 };

// a must be a power of two, because ~(a - 1) is used as a mask: round_up(0x1234, 0x1000) is 0x2233
// & ~0xfff, or 0x2000. An aligned v is returned unchanged, so 0 stays 0.
u64 round_up(u64 v, u64 a)
{
    return (v + a - 1) & ~(a - 1);
}
bool streq(const char* a, const char* b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}
bool starts_with(const char* s, const char* p)
{
    while (*p)
        if (*s++ != *p++)
            return false;
    return true;
}
// Reads at most max bytes. A result equal to max means that no terminator was found in that range,
// which check_versions uses as its test.
u64 slen(const char* s, u64 max)
{
    u64 n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}
bool mem_eq(const char* a, const char* b, u64 n)
{
    for (u64 i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// Bounded message text.
struct text {
    char* buf;
    u64 cap, len = 0;
    // Starting a text empties its buffer, so every call of loader::msg() discards the message
    // before it and a message has to be built in one chain. With a capacity of 0 nothing is
    // written at all.
    text(char* b, u64 c) : buf(b), cap(c)
    {
        if (cap)
            buf[0] = 0;
    }
    // Text that does not fit is cut off, and len + 1 < cap keeps a byte for the terminator.
    // Callers pass max for names taken from the file, so that a long one cannot crowd out the rest
    // of the message.
    text& s(const char* p, u64 max = ~0ull)
    {
        for (u64 i = 0; i < max && p[i] && len + 1 < cap; ++i)
            buf[len++] = p[i];
        if (cap)
            buf[len] = 0;
        return *this;
    }
    // Digits are produced lowest first in d and reversed into t. The do-while prints 0 as 0x0, and
    // the largest value fills t exactly: 2 prefix characters, 16 digits and the terminator make
    // 19.
    text& x(u64 v)
    {
        char t[19] = "0x";
        int n = 2;
        char d[16];
        int k = 0;
        do
            d[k++] = "0123456789abcdef"[v & 15];
        while (v >>= 4);
        while (k)
            t[n++] = d[--k];
        t[n] = 0;
        return s(t);
    }
    // Works like x in decimal; the largest 64-bit value has 20 digits, so 24 bytes hold it with
    // its terminator.
    text& u(u64 v)
    {
        char d[24];
        int k = 0;
        do
            d[k++] = static_cast<char>('0' + v % 10);
        while (v /= 10);
        char t[24];
        int n = 0;
        while (k)
            t[n++] = d[--k];
        t[n] = 0;
        return s(t);
    }
};

// State of one load attempt. The header, symbol and name pointers refer to the caller's file
// buffer, which must stay unchanged until the stages are done. The loader frees nothing itself:
// mappings are recorded in m, where release finds them.
struct loader {
    const env& e;
    const u8* f;
    u64 size;
    image* m;
    const ehdr* eh = nullptr;
    const shdr* sh = nullptr;
    const char* shstr = nullptr;
    u64 shstr_size = 0;
    // 0 means that no symbol table has been found, which works because section 0 is the reserved
    // null entry.
    u32 symtab = 0;
    const sym* syms = nullptr;
    u64 nsyms = 0;
    const char* str = nullptr;
    u64 str_size = 0;
    u64* resolved = nullptr;  // per symbol: final address (imports resolved)
    u8** where = nullptr;     // per section: load address

    text msg() { return text(m->msg, sizeof m->msg); }

    // Usable for any section only after check_structure has tested every name offset and the
    // table's final zero; the same holds for sym_name.
    const char* section_name(u32 i) const { return shstr + sh[i].name; }
    const char* sym_name(u64 i) const { return str + syms[i].name; }
    // The start of a refusal that names relocation k of the section that
    // relocations patch.
    text relocation_msg(u64 k, u32 target)
    {
        return msg().s("relocation ").u(k).s(" of ").s(section_name(target), 40);
    }

    // Every refusal ends here, its message already built in `msg()`'s
    // buffer; most say the file is no valid module.
    int bad(const text&, int error = enoexec)
    {
        m->error = error;
        // The error is nonzero, so returning the result of bad also keeps load from running the
        // next stage.
        return error;
    }
    int bad(const char* what, const char* detail = nullptr)
    {
        text t = msg();
        t.s(what);
        if (detail)
            t.s(detail, 64);
        return bad(t);
    }

    int check_structure();
    int check_modinfo();
    int check_versions();
    int check_relocations();
    int layout();
    int relocate();
    int sites();
    int redirected_sites();
    int finish();
};

// Establishes what the other stages take for granted: file-backed sections lie inside the file,
// names start inside terminated tables, and a symbol is undefined, absolute or in an existing
// section. read_modinfo depends on it as well.
int loader::check_structure()
{
    if (size < sizeof(ehdr))
        return bad("file too short for an ELF header");
    eh = reinterpret_cast<const ehdr*>(f);
    if (!(eh->ident[0] == 0x7f && eh->ident[1] == 'E' && eh->ident[2] == 'L' && eh->ident[3] == 'F'))
        return bad("bad ELF magic");
    if (eh->ident[4] != elfclass64 || eh->ident[5] != elfdata2lsb)
        return bad("not a little-endian ELF64 file");
    if (eh->type != et_rel)
        return bad("not a relocatable object");
    if (eh->machine != em_x86_64)
        return bad("not an x86-64 object");
    if (eh->flags != 0)
        return bad("ELF flags not zero");
    // Dividing the bytes left after shoff avoids a sum or product that could overflow, and shoff >
    // size is tested first so that the subtraction cannot wrap. With size 1000 and shoff 600, 400
    // / 64 leaves room for 6 headers.
    if (eh->shentsize != sizeof(shdr) || eh->shnum == 0 || eh->shnum > max_sections || eh->shoff > size
        || (size - eh->shoff) / sizeof(shdr) < eh->shnum)
        return bad("section header table outside the file");
    if (eh->shoff % 8)
        return bad("section header table not 8-byte aligned");
    if (eh->shstrndx == 0 || eh->shstrndx >= eh->shnum)
        return bad("no section name table");
    sh = reinterpret_cast<const shdr*>(f + eh->shoff);
    // Entry 0 is the reserved null section, so the loops over sections start at 1.
    for (u32 i = 1; i < eh->shnum; ++i) {
        const shdr& s = sh[i];
        // The size is compared with what remains after the offset, since offset + size could wrap
        // and look small. A sht_nobits section occupies no file bytes, so its offset and size say
        // nothing about the file.
        if (s.type != sht_nobits && (s.offset > size || s.size > size - s.offset))
            return bad(msg().s("section ").u(i).s(" extends beyond the end of the file"));
        // Alignments 0 and 1 both mean no constraint and pass. For others x & (x - 1) is zero just
        // for powers of two: 16 & 15 is 0, but 24 & 23 is 16. layout needs this for round_up.
        if (s.addralign > max_section_align || (s.addralign & (s.addralign - 1)))
            return bad("section alignment invalid");
        // The limit covers loaded sections only; debug information may be larger because it is
        // never mapped.
        if ((s.flags & shf_alloc) && s.size > max_section_size)
            return bad("section too large");
        if (s.type == sht_rel)
            return bad("REL relocations (a module uses RELA)");
    }
    const shdr& ss = sh[eh->shstrndx];
    // An empty table must be caught before size - 1 serves as an index. The final zero ends every
    // name that starts inside the table, so streq and starts_with need no length. The loop above
    // has already range-checked this section's offset.
    if (ss.type != sht_strtab || ss.size == 0 || f[ss.offset + ss.size - 1] != 0)
        return bad("section name table not terminated");
    shstr = reinterpret_cast<const char*>(f + ss.offset);
    shstr_size = ss.size;
    for (u32 i = 1; i < eh->shnum; ++i) {
        if (sh[i].name >= shstr_size)
            return bad("section name outside the name table");
        if (sh[i].type == sht_symtab) {
            if (symtab)
                return bad("two symbol tables");
            symtab = i;
        }
    }
    if (!symtab)
        return bad("no symbol table");
    const shdr& st = sh[symtab];
    // The link is range-checked before it indexes sh[]. The entry size must equal sizeof(sym)
    // because symbols are reached by plain array indexing.
    if (st.entsize != sizeof(sym) || st.size % sizeof(sym) || st.offset % 8 || st.link == 0
        || st.link >= eh->shnum || sh[st.link].type != sht_strtab)
        return bad("malformed symbol table");
    syms = reinterpret_cast<const sym*>(f + st.offset);
    nsyms = st.size / sizeof(sym);
    const shdr& strs = sh[st.link];
    if (strs.size == 0 || f[strs.offset + strs.size - 1] != 0)
        return bad("symbol name table not terminated");
    str = reinterpret_cast<const char*>(f + strs.offset);
    str_size = strs.size;
    for (u64 i = 0; i < nsyms; ++i) {
        const sym& y = syms[i];
        if (y.name >= str_size)
            return bad("symbol name outside the name table");
        if (y.shndx == shn_common)
            return bad("common symbol ", sym_name(i));
        if (y.shndx != shn_undef && y.shndx != shn_abs && y.shndx >= eh->shnum)
            return bad("symbol in a missing section: ", sym_name(i));
        // A value equal to the section's size is accepted, as a label marking the end of a section
        // has it. Sections that are not loaded are left out: relocate gives their symbols no
        // address.
        if (y.shndx != shn_undef && y.shndx < shn_loreserve && (sh[y.shndx].flags & shf_alloc)
            && y.value > sh[y.shndx].size)
            return bad("symbol outside its section: ", sym_name(i));
    }
    return 0;
}

// Returns the first section of that name. *index is written only on a match, so the returned
// pointer has to be tested, or known to be non-null, before the index is used.
const shdr* find(const shdr* sh, u32 n, const char* shstr, const char* name, u32* index = nullptr)
{
    for (u32 i = 1; i < n; ++i)
        if (streq(shstr + sh[i].name, name)) {
            if (index)
                *index = i;
            return &sh[i];
        }
    return nullptr;
}

int loader::check_modinfo()
{
    const shdr* mi = find(sh, eh->shnum, shstr, ".modinfo");
    if (!mi || mi->type == sht_nobits || mi->size == 0 || !(mi->flags & shf_alloc))
        return bad("no module information (.modinfo)");
    const char* p = reinterpret_cast<const char*>(f + mi->offset);
    if (p[mi->size - 1] != 0)
        return bad(".modinfo not terminated");
    const char* vermagic = nullptr;
    const char* name = nullptr;
    // The section is a run of zero-terminated key=value strings. For "name=foo" n is 8 and the
    // next string starts 9 bytes on; an empty string, such as padding, advances by one byte. If a
    // key is repeated, the last one counts.
    for (u64 off = 0; off < mi->size;) {
        const char* kv = p + off;
        u64 n = slen(kv, mi->size - off);
        if (starts_with(kv, "vermagic="))
            vermagic = kv + 9;
        else if (starts_with(kv, "name="))
            name = kv + 5;
        off += n + 1;
    }
    if (!vermagic || !streq(vermagic, e.vermagic))
        return bad(msg()
                       .s("version magic '")
                       .s(vermagic ? vermagic : "", 80)
                       .s("' should be '")
                       .s(e.vermagic)
                       .s("'"));
    if (!name || !*name || slen(name, MODULE_NAME_LEN) >= MODULE_NAME_LEN)
        return bad("module name missing or too long");
    u32 rec = 0;
    // These bytes are later used in place as a struct module, so the size must match exactly and
    // the section must be loaded and writable. Requiring sht_progbits guarantees file bytes from
    // which the name can be read below.
    const shdr* r = find(sh, eh->shnum, shstr, ".gnu.linkonce.this_module", &rec);
    if (!r || r->size != sizeof(module) || r->type != sht_progbits
        || (r->flags & (shf_alloc | shf_write)) != (shf_alloc | shf_write))
        return bad("module record section missing or of the wrong size");
    // find stops at the first match, so a second record would otherwise go unnoticed by every
    // later lookup.
    for (u32 i = rec + 1; i < eh->shnum; ++i)
        if (streq(section_name(i), ".gnu.linkonce.this_module"))
            return bad("two module record sections");
    const char* rname = reinterpret_cast<const char*>(f + r->offset) + offsetof(module, name);
    // The length plus one includes the terminator, so a record named "foobar" does not pass for
    // the key "foo".
    if (!mem_eq(rname, name, slen(name, MODULE_NAME_LEN) + 1))
        return bad("module record name differs from the name key: ", name);
    return 0;
}

// Requires that each import resolves and that the CRC recorded in the module equals the one the
// resolver reports. It also fills resolved[] for imports, which relocate and the site checks read,
// so load must have set up that array first.
int loader::check_versions()
{
    const shdr* v = find(sh, eh->shnum, shstr, "__versions");
    if (!v || v->type == sht_nobits || v->size % sizeof(modversion_info) || v->offset % 8)
        return bad("no symbol versions (__versions)");
    auto rec = [&](u64 k) { return reinterpret_cast<const modversion_info*>(f + v->offset) + k; };
    u64 n = v->size / sizeof(modversion_info);
    // A name that fills its whole array has no terminator, and the streq in lookup would run on
    // past the record.
    for (u64 k = 0; k < n; ++k)
        if (slen(rec(k)->name, sizeof rec(k)->name) == sizeof rec(k)->name)
            return bad("symbol version name not terminated");
    auto lookup = [&](const char* name) -> const modversion_info* {
        for (u64 k = 0; k < n; ++k)
            if (streq(rec(k)->name, name))
                return rec(k);
        return nullptr;
    };
    const modversion_info* layout = lookup(e.layout_name);
    if (!layout)
        return bad("no version record for ", e.layout_name);
    if (layout->crc != e.layout_crc)
        return bad(msg()
                       .s("disagrees about version of symbol ")
                       .s(e.layout_name)
                       .s(": module ")
                       .x(layout->crc)
                       .s(", kernel ")
                       .x(e.layout_crc));
    for (u64 i = 1; i < nsyms; ++i) {
        const sym& y = syms[i];
        // Symbols defined in the module stay 0 until relocate computes their addresses, once
        // layout has placed the sections.
        resolved[i] = 0;
        if (y.shndx != shn_undef)
            continue;
        const char* name = sym_name(i);
        if (!*name)
            return bad("unnamed undefined symbol");
        u64 addr = 0;
        u32 crc = 0;
        // The symbol's binding is not consulted, so an unresolved weak import refuses the load
        // just like any other.
        if (!e.resolve(e.ctx, name, &addr, &crc))
            return bad(msg().s("unknown symbol ").s(name, 64), enoent);
        const modversion_info* r = lookup(name);
        if (!r)
            return bad("no symbol version for ", name);
        if (r->crc != crc)
            return bad(msg()
                           .s("disagrees about version of symbol ")
                           .s(name, 64)
                           .s(": module ")
                           .x(r->crc)
                           .s(", export ")
                           .x(crc));
        resolved[i] = addr;
    }
    // The other records must match exports too, though no code uses them.
    for (u64 k = 0; k < n; ++k) {
        const modversion_info* r = rec(k);
        // This record was compared with e.layout_crc above rather than through e.resolve, so it is
        // skipped here by its address.
        if (r == layout)
            continue;
        u64 addr = 0;
        u32 crc = 0;
        if (!e.resolve(e.ctx, r->name, &addr, &crc))
            return bad(msg().s("version record for ").s(r->name, 56).s(", which nothing exports"), enoent);
        if (r->crc != crc)
            return bad(msg()
                           .s("disagrees about version of symbol ")
                           .s(r->name, 56)
                           .s(": module ")
                           .x(r->crc)
                           .s(", export ")
                           .x(crc));
    }
    return 0;
}

// Proves every relocation before the image is mapped, so that relocate can index symbols and write
// through offsets without tests of its own.
int loader::check_relocations()
{
    for (u32 i = 1; i < eh->shnum; ++i) {
        const shdr& s = sh[i];
        if (s.type != sht_rela)
            continue;
        if (s.entsize != sizeof(rela) || s.size % sizeof(rela) || s.offset % 8 || s.link != symtab
            || s.info == 0 || s.info >= eh->shnum)
            return bad("malformed relocation section ", section_name(i));
        const shdr& t = sh[s.info];
        const rela* r = reinterpret_cast<const rela*>(f + s.offset);
        for (u64 k = 0; k < s.size / sizeof(rela); ++k) {
            // ELF64 packs the symbol index into the upper half of info and the type into the
            // lower: 0x0000000500000002 is symbol 5, type 2, which is r_pc32.
            u32 type = static_cast<u32>(r[k].info);
            u64 index = r[k].info >> 32;
            if (index >= nsyms)
                return bad(relocation_msg(k, s.info)
                               .s(": symbol index ")
                               .u(index)
                               .s(" out of range (")
                               .u(nsyms)
                               .s(" symbols)"));
            u64 width;
            switch (type) {
            case r_none:
                width = 0;
                break;
            case r_64:
            case r_pc64:
                width = 8;
                break;
            case r_pc32:
            case r_plt32:
            case r_32:
            case r_32s:
                width = 4;
                break;
            default:
                return bad(msg().s("unknown relocation type ").u(type).s(" in ").s(section_name(s.info), 40));
            }
            if (!(t.flags & shf_alloc))
                continue;  // debug information is not loaded
            // The field must fit whole, not just start inside. In a section of 0x10 bytes a 4-byte
            // field can start at 0xc at the latest.
            if (r[k].offset > t.size || width > t.size - r[k].offset)
                return bad("relocation outside its section ", section_name(s.info));
            // The name was checked against the "name" key; only the two
            // entry pointers of the record may be written, and only whole.
            if (streq(section_name(s.info), ".gnu.linkonce.this_module")) {
                if (r[k].offset != offsetof(module, init) && r[k].offset != offsetof(module, exit))
                    return bad("relocation into the module record outside its init and exit fields");
                // Any other width or a relative value would not form a whole pointer. r_none
                // writes nothing elsewhere, but it is refused here too.
                if (type != r_64)
                    return bad(msg()
                                   .s("relocation of type ")
                                   .u(type)
                                   .s(" into the module record's ")
                                   .s(r[k].offset == offsetof(module, init) ? "init" : "exit")
                                   .s(" field, which only a 64-bit absolute one may set"));
            }
            // A section that is not loaded has no address and relocate resolves its symbols to 0,
            // so a relocation against one would otherwise store a meaningless value. The two
            // markers are tested first because they are not valid indexes into sh[].
            u16 sx = syms[index].shndx;
            if (sx != shn_undef && sx != shn_abs && !(sh[sx].flags & shf_alloc))
                return bad("relocation against a section that is not loaded: ", section_name(sx));
        }
    }
    return 0;
}

int loader::layout()
{
    // Core: code, then read-only data, then writable data, each group page
    // aligned so it can carry its own protection; init: the same for `.init.*`.
    u64 off[2] = {0, 0};
    // load reserves n * 8 bytes behind the where array for this; the two places must change
    // together. Offsets are kept here first because the regions cannot be mapped before their
    // total sizes are known.
    u64* place = reinterpret_cast<u64*>(where + eh->shnum);  // scratch after `where`
    for (int region = 0; region < 2; ++region)
        for (int group = 0; group < 3; ++group) {
            // A new page for each group lets finish protect whole pages without touching a
            // neighbouring group. If code takes 0x1234 bytes, the read-only data starts at 0x2000.
            off[region] = round_up(off[region], page);
            for (u32 i = 1; i < eh->shnum; ++i) {
                const shdr& s = sh[i];
                if (!(s.flags & shf_alloc))
                    continue;
                // The final dot matters: .init.text goes to the region that release_init unmaps,
                // while .init_array stays in the core.
                int r = starts_with(section_name(i), ".init.") ? 1 : 0;
                int g = (s.flags & shf_exec) ? 0 : (s.flags & shf_write) ? 2 : 1;
                if (r != region || g != group)
                    continue;
                off[region] = round_up(off[region], s.addralign ? s.addralign : 1);
                // Bit 63 carries the region, so an init section at offset 0x1040 is stored as
                // 0x8000000000001040. The copy loop below splits the two again.
                place[i] = off[region] | (u64(region) << 63);
                off[region] += s.size;
            }
        }
    m->core_size = round_up(off[0], page);
    m->init_size = round_up(off[1], page);
    m->core = static_cast<u8*>(e.map(e.ctx, m->core_size));
    // Without .init. sections the init size is 0 and m->init stays null, which release_init and
    // finish read as no such region. The core is never empty, since it holds the module record.
    if (m->init_size)
        m->init = static_cast<u8*>(e.map(e.ctx, m->init_size));
    // If just one of the two mappings succeeded, it is already recorded in m, and load's call of
    // release unmaps it.
    if (!m->core || (m->init_size && !m->init))
        return bad(msg().s("out of memory for the module image"), enomem);
    for (u32 i = 1; i < eh->shnum; ++i) {
        const shdr& s = sh[i];
        if (!(s.flags & shf_alloc)) {
            where[i] = nullptr;
            continue;
        }
        u64 v = place[i];
        u8* base = (v >> 63) ? m->init : m->core;
        where[i] = base + (v & ~(u64(1) << 63));
        // A sht_nobits section has no bytes in the file to copy; its memory stays as e.map
        // returned it.
        if (s.type != sht_nobits)
            for (u64 k = 0; k < s.size; ++k)
                where[i][k] = f[s.offset + k];
        // section_at reads this table, so it must be filled before finish checks exports. The name
        // is kept as an offset, which goes with the image's own copy of the name table and does
        // not depend on the file buffer.
        m->sections[i] = {reinterpret_cast<u64>(where[i]), s.size, s.name, s.flags};
    }
    return 0;
}

// Works in two passes because a relocation may name any symbol in the table: first every defined
// symbol gets its final address, then the fields are written into the copied sections.
int loader::relocate()
{
    for (u64 i = 1; i < nsyms; ++i) {
        const sym& y = syms[i];
        if (y.shndx == shn_undef)
            continue;  // resolved by check_versions
        resolved[i] = y.shndx == shn_abs ? y.value
            : where[y.shndx]             ? reinterpret_cast<u64>(where[y.shndx]) + y.value
                                         : 0;
    }
    for (u32 i = 1; i < eh->shnum; ++i) {
        const shdr& s = sh[i];
        if (s.type != sht_rela || !(sh[s.info].flags & shf_alloc))
            continue;
        const rela* r = reinterpret_cast<const rela*>(f + s.offset);
        u8* base = where[s.info];
        for (u64 k = 0; k < s.size / sizeof(rela); ++k) {
            u32 type = static_cast<u32>(r[k].info);
            u8* loc = base + r[k].offset;
            u64 P = reinterpret_cast<u64>(loc);
            // This is the symbol's address plus the addend; the relative types below subtract P,
            // the address of the field itself.
            u64 v = resolved[r[k].info >> 32] + static_cast<u64>(r[k].addend);
            bool fits = true;
            switch (type) {
            case r_none:
                continue;
            case r_64:
                // The field need not be aligned for its width, hence a byte copy instead of a
                // store through a u64 pointer.
                __builtin_memcpy(loc, &v, 8);
                continue;
            case r_pc64:
                v -= P;
                __builtin_memcpy(loc, &v, 8);
                continue;
            // A call at 0x4000 has its field at P = 0x4001. With the symbol at 0x5000 and addend
            // -4, v is 0xffb, and the processor adds it to the next instruction's address: 0x4005
            // + 0xffb = 0x5000.
            case r_pc32:
            case r_plt32:
                v -= P;
                // The processor sign-extends the displacement, so the value must survive being cut
                // to 32 bits and widened again. A target about 2 GiB or more away fails.
                fits = static_cast<s64>(v) == static_cast<s32>(v);
                break;
            case r_32s:
                fits = static_cast<s64>(v) == static_cast<s32>(v);
                break;
            // This field is zero-extended when used: 0x80000000 fits here but not in the r_32s
            // case, and -8 fits there but not here.
            case r_32:
                fits = v == static_cast<u32>(v);
                break;
            }
            if (!fits)
                return bad(relocation_msg(k, s.info)
                               .s(" (type ")
                               .u(type)
                               .s(") does not fit its field"));
            u32 w = static_cast<u32>(v);
            __builtin_memcpy(loc, &w, 4);
        }
    }
    return 0;
}

// Verifies that each listed site holds the expected instruction and, if e.patch_sites is set,
// rewrites some of them. It must follow relocate, which fills in the list entries and the branch
// distances, and precede finish, which makes the code read-only.
int loader::sites()
{
    // Gives 0 for a name the module does not import. branch_to then fails, so an entry that
    // depends on a thunk is refused when the thunk is not imported.
    auto import = [&](const char* name) -> u64 {
        for (u64 i = 1; i < nsyms; ++i)
            if (syms[i].shndx == shn_undef && streq(sym_name(i), name))
                return resolved[i];
        return 0;
    };
    auto in_code = [&](u64 a, u64 len) {
        for (u32 i = 1; i < eh->shnum; ++i)
            if (where[i] && (sh[i].flags & shf_exec)) {
                u64 b = reinterpret_cast<u64>(where[i]);
                if (a >= b && a - b <= sh[i].size && len <= sh[i].size - (a - b))
                    return true;
            }
        return false;
    };
    auto branch_to = [&](u64 a, u8 op, u64 target) {
        const u8* p = reinterpret_cast<const u8*>(a);
        s32 rel;
        __builtin_memcpy(&rel, p + 1, 4);
        // A near call or jump is an opcode byte and a signed distance from the next instruction,
        // hence a + 5. At a = 0x1000 a distance of -0x105 leads to 0xf00.
        return p[0] == op && target && a + 5 + static_cast<u64>(static_cast<s64>(rel)) == target;
    };
    struct list {
        const char* section;
        bool wide;
    };
    const list lists[] = {{".return_sites", false},
                          {".retpoline_sites", false},
                          {".call_sites", false},
                          {"__mcount_loc", true},
                          {".smp_locks", false}};
    const u64 ret_thunk = import("__x86_return_thunk");
    // Only the thunk for rax is recognised. The replacement bytes below encode rax too, so
    // supporting another register means changing both.
    const u64 ind_thunk = import("__x86_indirect_thunk_rax");
    const u64 fentry = import("__fentry__");
    for (const list& l : lists) {
        u32 idx = 0;
        const shdr* s = find(sh, eh->shnum, shstr, l.section, &idx);
        if (!s || !where[idx])
            continue;
        const u64 width = l.wide ? 8 : 4;
        if (s->size % width)
            return bad("site list of odd size: ", l.section);
        for (u64 k = 0; k < s->size / width; ++k) {
            u8* entry = where[idx] + k * width;
            u64 a;
            if (l.wide) {
                __builtin_memcpy(&a, entry, 8);
            } else {
                // Narrow entries hold the distance from the entry itself: one at 0x3000 containing
                // -0x1000 names the address 0x2000. Wide entries hold the address, which relocate
                // has put there.
                s32 rel;
                __builtin_memcpy(&rel, entry, 4);
                a = reinterpret_cast<u64>(entry) + static_cast<u64>(static_cast<s64>(rel));
            }
            // A lock prefix is a single byte, while the other lists name 5-byte branches that must
            // lie in the code as a whole.
            u64 len = streq(l.section, ".smp_locks") ? 1 : 5;
            // The address is derived from file contents, so its bytes may be read only once this
            // has placed it inside a loaded code section.
            bool ok = in_code(a, len);
            u8* p = reinterpret_cast<u8*>(a);
            const char* what = l.section;
            if (ok) {
                if (streq(what, ".return_sites"))
                    ok = branch_to(a, 0xe9, ret_thunk);
                else if (streq(what, ".retpoline_sites"))
                    ok = branch_to(a, 0xe8, ind_thunk) || branch_to(a, 0xe9, ind_thunk);
                else if (streq(what, ".call_sites"))
                    ok = p[0] == 0xe8;
                else if (streq(what, "__mcount_loc"))
                    ok = branch_to(a, 0xe8, fentry);
                else
                    ok = p[0] == 0xf0;
            }
            if (!ok)
                return bad(msg().s(what).s(" entry ").u(k).s(" does not name the instruction it promises"));
            // Entries are verified whether or not patching is on. .call_sites and .smp_locks have
            // no rewrite below, so for them the check is all that happens.
            if (!e.patch_sites)
                continue;
            if (streq(what, ".return_sites")) {
                const u8 ret[5] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};  // ret; int3 padding
                __builtin_memcpy(p, ret, 5);
            } else if (streq(what, ".retpoline_sites")) {
                // call/jmp *%rax, then a 3-byte no-op.
                const u8 br[5] = {0xff, static_cast<u8>(p[0] == 0xe8 ? 0xd0 : 0xe0), 0x0f, 0x1f, 0x00};
                // p[0] was read while br was built, to choose between call and jump, and this
                // store then overwrites it.
                __builtin_memcpy(p, br, 5);
            } else if (streq(what, "__mcount_loc")) {
                const u8 nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
                __builtin_memcpy(p, nop5, 5);
            }
        }
    }
    return redirected_sites();
}

// Static calls, paravirtual calls and alternatives. Every record of the
// three lists is verified before any of them is patched, since their sites
// may overlap (an alternative replaces a paravirtual call); then static
// calls and paravirtual calls are pointed at their targets, and last the
// alternatives overwrite what they replace.
int loader::redirected_sites()
{
    auto import_named = [&](const char* prefix, const char* rest, u64 rest_len) -> u64 {
        for (u64 i = 1; i < nsyms; ++i) {
            if (syms[i].shndx != shn_undef)
                continue;
            const char* n = sym_name(i);
            if (starts_with(n, prefix)) {
                const char* t = n + slen(prefix, 64);
                // Asking for one character more than rest_len makes longer names fail: for the
                // rest "foo", the import "__SCT__foobar" yields 4 instead of 3.
                if (slen(t, rest_len + 1) == rest_len && mem_eq(t, rest, rest_len))
                    return resolved[i];
            }
        }
        return 0;
    };
    // The import at `addr` whose name starts with `prefix`: its name.
    auto import_at = [&](u64 addr, const char* prefix) -> const char* {
        for (u64 i = 1; i < nsyms; ++i)
            if (syms[i].shndx == shn_undef && resolved[i] == addr && starts_with(sym_name(i), prefix))
                return sym_name(i);
        return nullptr;
    };
    auto code_at = [&](u64 a, u64 len) -> bool {
        for (u32 i = 1; i < eh->shnum; ++i)
            if (where[i] && (sh[i].flags & shf_exec)) {
                u64 b = reinterpret_cast<u64>(where[i]);
                if (a >= b && a - b <= sh[i].size && len <= sh[i].size - (a - b))
                    return true;
            }
        return false;
    };
    auto target_of = [](u64 a) {
        s32 rel;
        __builtin_memcpy(&rel, reinterpret_cast<const u8*>(a) + 1, 4);
        return a + 5 + static_cast<u64>(static_cast<s64>(rel));
    };
    auto place = [](const u8* field) {
        s32 rel;
        __builtin_memcpy(&rel, field, 4);
        return reinterpret_cast<u64>(field) + static_cast<u64>(static_cast<s64>(rel));
    };
    // A branch to `target` that fits the 32-bit displacement.
    auto retarget = [&](u64 a, u64 target) {
        u64 d = target - (a + 5);
        // The same range rule as for r_pc32 applies. On failure the instruction is left as it was.
        if (static_cast<s64>(d) != static_cast<s32>(d))
            return false;
        s32 rel = static_cast<s32>(d);
        // Only the distance is replaced and the opcode stays, so a call remains a call and a tail
        // jump remains a jump.
        __builtin_memcpy(reinterpret_cast<u8*>(a) + 1, &rel, 4);
        return true;
    };
    auto list = [&](const char* name, u64 record, u8** base, u64* count) -> int {
        u32 idx = 0;
        const shdr* s = find(sh, eh->shnum, shstr, name, &idx);
        *base = s ? where[idx] : nullptr;
        *count = 0;
        // A list that is absent is valid and leaves the count at 0, so its loops do nothing. One
        // that is present but not loaded, or that ends in a partial record, is refused below.
        if (!s)
            return 0;
        if (!where[idx] || s->size % record)
            return bad("site list of odd size: ", name);
        *count = s->size / record;
        return 0;
    };
    auto refuse = [&](const char* what, u64 k, const char* why) {
        return bad(msg().s(what).s(" entry ").u(k).s(": ").s(why));
    };

    u8 *sc, *pv, *alt;
    u64 nsc, npv, nalt;
    int r = list(".static_call_sites", sizeof(static_call_site), &sc, &nsc);
    if (!r)
        r = list(".parainstructions", sizeof(paravirt_patch_site), &pv, &npv);
    if (!r)
        r = list(".altinstructions", sizeof(alt_instr), &alt, &nalt);
    if (r)
        return r;

    // Static calls: a call (or, flagged, a tail jump) to the trampoline
    // `__SCT__<name>` of the imported key `__SCK__<name>`.
    for (u64 k = 0; k < nsc; ++k) {
        u8* rec = sc + k * sizeof(static_call_site);
        u64 a = place(rec + offsetof(static_call_site, addr));
        u64 key = place(rec + offsetof(static_call_site, key));
        bool tail = key & STATIC_CALL_SITE_TAIL;
        // The flags share the low bits of the key's address, so the tail flag is read first and
        // the bits are cleared before the address is compared with imports.
        key &= ~u64{STATIC_CALL_SITE_FLAGS};
        const char* kname = import_at(key, "__SCK__");
        if (!kname)
            return refuse(".static_call_sites", k, "key is not an imported static-call key");
        // Skips the 7 characters of "__SCK__": for the key "__SCK__foo" the trampoline looked up
        // next is "__SCT__foo".
        const char* suffix = kname + 7;
        u64 tramp = import_named("__SCT__", suffix, slen(suffix, MODULE_NAME_LEN));
        const u8* p = reinterpret_cast<const u8*>(a);
        if (!tramp || !code_at(a, 5) || p[0] != (tail ? 0xe9 : 0xe8) || target_of(a) != tramp)
            return refuse(".static_call_sites", k, "does not branch to the key's trampoline");
        u64 func;
        // The key's first 8 bytes are the address of the function to call. They are read only
        // after import_at has matched the key to an import, and a zero is refused here because the
        // patching loop below does not test for it.
        __builtin_memcpy(&func, reinterpret_cast<const void*>(key), 8);
        if (!func)
            return refuse(".static_call_sites", k, "key has no target");
    }
    // Paravirtual calls: a 5-byte call to the entry of the site's type.
    static const char* const entries[PARAVIRT_TYPES] = PARAVIRT_ENTRY_NAMES;
    for (u64 k = 0; k < npv; ++k) {
        const paravirt_patch_site* rec = reinterpret_cast<const paravirt_patch_site*>(pv) + k;
        u64 a = place(pv + k * sizeof(paravirt_patch_site) + offsetof(paravirt_patch_site, instr_offset));
        if (rec->type >= PARAVIRT_TYPES || rec->len != PARAVIRT_CALL_LEN)
            return refuse(".parainstructions", k, "unknown type or length");
        // The type indexes entries, so its range check has to come first. Passing the whole name
        // as prefix with an empty rest demands an exact match.
        u64 entry = import_named(entries[rec->type], "", 0);
        if (!code_at(a, 5) || reinterpret_cast<const u8*>(a)[0] != 0xe8 || !entry || target_of(a) != entry)
            return refuse(".parainstructions", k, "is not a call to its operation's entry");
    }
    // Alternatives: both ranges in code, the replacement in its own section
    // and no longer than what it replaces, and no relative branch in it
    // (it is copied as it is).
    u32 repl_idx = 0;
    const shdr* repl = find(sh, eh->shnum, shstr, ".altinstr_replacement", &repl_idx);
    for (u64 k = 0; k < nalt; ++k) {
        const alt_instr* rec = reinterpret_cast<const alt_instr*>(alt) + k;
        u64 a = place(alt + k * sizeof(alt_instr) + offsetof(alt_instr, instr_offset));
        u64 b = place(alt + k * sizeof(alt_instr) + offsetof(alt_instr, repl_offset));
        if (!code_at(a, rec->instrlen) || rec->instrlen == 0)
            return refuse(".altinstructions", k, "original instructions outside the code");
        u64 rb = repl ? reinterpret_cast<u64>(where[repl_idx]) : 0;
        // b < rb is tested before the subtraction so that it cannot wrap. The replacement must fit
        // in instrlen because it is copied over the original in place, with instructions right
        // behind it that must survive.
        if (!repl || !rb || b < rb || b - rb > repl->size || rec->replacementlen > repl->size - (b - rb)
            || rec->replacementlen > rec->instrlen)
            return refuse(".altinstructions", k, "replacement outside .altinstr_replacement or too long");
        const u8* q = reinterpret_cast<const u8*>(b);
        if (rec->replacementlen && (q[0] == 0xe8 || q[0] == 0xe9 || q[0] == 0xeb))
            return refuse(".altinstructions", k, "replacement begins with a relative branch");
    }
    if (!e.patch_sites)
        return 0;

    for (u64 k = 0; k < nsc; ++k) {
        u8* rec = sc + k * sizeof(static_call_site);
        u64 a = place(rec + offsetof(static_call_site, addr));
        u64 key = place(rec + offsetof(static_call_site, key)) & ~u64{STATIC_CALL_SITE_FLAGS};
        u64 func;
        __builtin_memcpy(&func, reinterpret_cast<const void*>(key), 8);
        // Reach is known only here, after earlier sites may already have been changed. A refusal
        // is still clean for the caller because load then releases the whole image.
        if (!retarget(a, func))
            return refuse(".static_call_sites", k, "target out of reach of the call");
    }
    for (u64 k = 0; k < npv; ++k) {
        const paravirt_patch_site* rec = reinterpret_cast<const paravirt_patch_site*>(pv) + k;
        u64 a = place(pv + k * sizeof(paravirt_patch_site) + offsetof(paravirt_patch_site, instr_offset));
        // Without a callback, or with a target of 0, the call keeps going to the entry it was
        // verified against.
        u64 target = e.paravirt_target ? e.paravirt_target(e.ctx, rec->type) : 0;
        if (target && !retarget(a, target))
            return refuse(".parainstructions", k, "target out of reach of the call");
    }
    for (u64 k = 0; k < nalt; ++k) {
        const alt_instr* rec = reinterpret_cast<const alt_instr*>(alt) + k;
        // If the feature is absent, or nothing can answer the question, the original instructions
        // stay in place.
        if (!e.cpu_has || !e.cpu_has(e.ctx, rec->feature))
            continue;
        u8* a = reinterpret_cast<u8*>(place(alt + k * sizeof(alt_instr) + offsetof(alt_instr, instr_offset)));
        const u8* b =
            reinterpret_cast<const u8*>(place(alt + k * sizeof(alt_instr) + offsetof(alt_instr, repl_offset)));
        u8 n = rec->replacementlen;
        for (u8 i = 0; i < n; ++i)
            a[i] = b[i];
        for (u8 i = n; i < rec->instrlen;) {  // the rest as few no-ops as possible
            static const u8 nops[5][5] = {{0x90},
                                          {0x66, 0x90},
                                          {0x0f, 0x1f, 0x00},
                                          {0x0f, 0x1f, 0x40, 0x00},
                                          {0x0f, 0x1f, 0x44, 0x00, 0x00}};
            // With instrlen 12 and a 3-byte replacement, 9 bytes remain: a 5-byte no-op goes at
            // offset 3 and a 4-byte one at offset 8.
            u8 len = static_cast<u8>(rec->instrlen - i > 5 ? 5 : rec->instrlen - i);
            for (u8 j = 0; j < len; ++j)
                a[i + j] = nops[len - 1][j];
            i = static_cast<u8>(i + len);
        }
    }
    return 0;
}

// Fills in the image's pointers from the relocated copy and takes write access away from code and
// read-only data. Nothing may relocate or patch those pages afterwards, so this has to be the last
// stage.
int loader::finish()
{
    // Records the kernel reads in place must sit at their natural alignment.
    struct aligned {
        const char* name;
        u64 align;
    };
    const aligned records[] = {
        {".gnu.linkonce.this_module", 64}, {"__param", 8}, {"__ksymtab", 4}, {"__kcrctab", 4}};
    for (const aligned& a : records) {
        u32 i = 0;
        // layout honours only the alignment that the section header declares, which may be smaller
        // than needed here, so the final address is tested.
        if (find(sh, eh->shnum, shstr, a.name, &i) && reinterpret_cast<u64>(where[i]) % a.align)
            return bad("misaligned section ", a.name);
    }
    u32 idx = 0;
    // The result needs no test: check_modinfo has proved that this section and .modinfo exist and
    // are loaded.
    find(sh, eh->shnum, shstr, ".gnu.linkonce.this_module", &idx);
    m->record = reinterpret_cast<module*>(where[idx]);
    m->name = m->record->name;
    const shdr* mi = find(sh, eh->shnum, shstr, ".modinfo", &idx);
    m->modinfo = reinterpret_cast<const char*>(where[idx]);
    m->modinfo_size = mi->size;

    auto in_code = [&](u64 a) {
        for (u32 i = 1; i < eh->shnum; ++i)
            if (where[i] && (sh[i].flags & shf_exec) && a >= reinterpret_cast<u64>(where[i])
                && a - reinterpret_cast<u64>(where[i]) < sh[i].size)
                return true;
        return false;
    };
    // The pointers are read from the relocated record. Null is accepted and means that the module
    // has no such entry.
    if ((m->record->init && !in_code(reinterpret_cast<u64>(m->record->init)))
        || (m->record->exit && !in_code(reinterpret_cast<u64>(m->record->exit))))
        return bad("init or exit entry outside the module's code");

    if (const shdr* p = find(sh, eh->shnum, shstr, "__param", &idx)) {
        if (p->size % sizeof(kernel_param) || !where[idx])
            return bad("__param is not a whole number of parameter records");
        m->params = reinterpret_cast<const kernel_param*>(where[idx]);
        m->param_count = p->size / sizeof(kernel_param);
    }
    if (const shdr* t = find(sh, eh->shnum, shstr, "__ksymtab", &idx)) {
        u32 cidx = 0, sidx = 0;
        const shdr* c = find(sh, eh->shnum, shstr, "__kcrctab", &cidx);
        const shdr* s = find(sh, eh->shnum, shstr, "__ksymtab_strings", &sidx);
        // Each export needs one 4-byte CRC, so 3 symbols require a __kcrctab of exactly 12 bytes.
        // The final zero of the string section bounds the name comparisons below.
        if (t->size % sizeof(kernel_symbol) || !c || !s || !where[idx] || !where[cidx] || !where[sidx]
            || c->size != t->size / sizeof(kernel_symbol) * 4 || s->size == 0
            || where[sidx][s->size - 1] != 0)
            return bad("export tables malformed");
        m->ksymtab = reinterpret_cast<const kernel_symbol*>(where[idx]);
        m->kcrctab = reinterpret_cast<const u32*>(where[cidx]);
        m->export_count = t->size / sizeof(kernel_symbol);
        const u64 sbase = reinterpret_cast<u64>(where[sidx]);
        const char* prev = nullptr;
        for (u64 k = 0; k < m->export_count; ++k) {
            // Must stay a reference: the offsets count from the address of their own field, so a
            // local copy of the record would give other addresses.
            const kernel_symbol& ks = m->ksymtab[k];
            u64 name =
                reinterpret_cast<u64>(&ks.name_offset) + static_cast<u64>(static_cast<s64>(ks.name_offset));
            u64 value =
                reinterpret_cast<u64>(&ks.value_offset) + static_cast<u64>(static_cast<s64>(ks.value_offset));
            if (name < sbase || name - sbase >= s->size || !section_at(*m, value))
                return bad("export entry outside the module");
            const char* n = reinterpret_cast<const char*>(name);
            if (prev) {
                const char* a = prev;
                const char* b = n;
                while (*a && *a == *b)
                    ++a, ++b;
                // Names must rise strictly in unsigned byte order. "foo" before "foobar" passes,
                // as 0 is less than 'b'; equal bytes remain here only when both names have ended,
                // so duplicates are refused too.
                if (static_cast<u8>(*a) >= static_cast<u8>(*b))
                    return bad("export table not sorted at ", n);
            }
            prev = n;
        }
    }

    // Protection: code read-execute, read-only data read-only.
    for (int region = 0; region < 2; ++region) {
        u8* base = region ? m->init : m->core;
        if (!base)
            continue;
        for (u32 i = 1; i < eh->shnum; ++i) {
            // Writable sections are passed over and keep the protection their mapping came with.
            if (!where[i] || (sh[i].flags & shf_write) || sh[i].size == 0)
                continue;
            if ((where[i] < base) || where[i] >= base + (region ? m->init_size : m->core_size))
                continue;
            // Protection works on whole pages: with a page-aligned base, a section at base +
            // 0x2010 of 0x20 bytes covers base + 0x2000 to base + 0x3000. Sections sharing those
            // pages belong to the same group and get the same protection.
            u64 start = (reinterpret_cast<u64>(where[i])) & ~(page - 1);
            u64 end = round_up(reinterpret_cast<u64>(where[i]) + sh[i].size, page);
            unsigned prot = prot_read | ((sh[i].flags & shf_exec) ? unsigned{prot_exec} : 0u);
            if (!e.protect(e.ctx, reinterpret_cast<void*>(start), end - start, prot))
                return bad("cannot protect the module image");
        }
    }
    return 0;
}

}  // namespace

// Returns 0 or a negative error number. On failure every mapping is undone and out keeps just the
// message and the error. *out is overwritten at the start without being released, so it must not
// still own an earlier image.
int load(const env& e, const u8* file, u64 size, image* out)
{
    *out = image{};
    loader l{e, file, size, out};
    int r = l.check_structure();
    if (!r)
        r = l.check_modinfo();
    if (!r) {
        // Working memory: section table, placement, symbol addresses, and a
        // copy of the symbols and their names for lookups after loading.
        const u64 n = l.eh->shnum;
        // The strings come last because their lengths are arbitrary; placed earlier they would
        // misalign the pointer, address and symbol arrays. Each p += below must match its term in
        // this sum.
        u64 need = n * sizeof(placed_section) + n * sizeof(u8*) + n * 8 + l.nsyms * 8 + l.nsyms * sizeof(sym)
            + l.str_size + l.shstr_size + 64;
        out->meta_size = round_up(need, page);
        out->meta = static_cast<u8*>(e.map(e.ctx, out->meta_size));
        if (!out->meta)
            return l.bad(l.msg().s("out of memory for the module tables"), enomem);
        u8* p = out->meta;
        out->sections = reinterpret_cast<placed_section*>(p);
        out->section_count = static_cast<u32>(n);
        p += n * sizeof(placed_section);
        l.where = reinterpret_cast<u8**>(p);
        p += n * sizeof(u8*) + n * 8;  // `where`, then the layout's scratch offsets
        l.resolved = reinterpret_cast<u64*>(p);
        p += l.nsyms * 8;
        u8* symcopy = p;
        p += l.nsyms * sizeof(sym);
        char* strcopy = reinterpret_cast<char*>(p);
        p += l.str_size;
        char* shstrcopy = reinterpret_cast<char*>(p);
        for (u64 k = 0; k < l.nsyms * sizeof(sym); ++k)
            symcopy[k] = reinterpret_cast<const u8*>(l.syms)[k];
        for (u64 k = 0; k < l.str_size; ++k)
            strcopy[k] = l.str[k];
        for (u64 k = 0; k < l.shstr_size; ++k)
            shstrcopy[k] = l.shstr[k];
        out->symbols = symcopy;
        out->symbol_count = static_cast<u32>(l.nsyms);
        out->strtab = strcopy;
        out->strtab_size = l.str_size;
        out->shstrtab = shstrcopy;
        r = l.check_versions();
    }
    // The relocation records are checked before layout, so a file refused for them never has its
    // core or init region mapped.
    if (!r)
        r = l.check_relocations();
    if (!r)
        r = l.layout();
    if (!r)
        r = l.relocate();
    if (!r)
        r = l.sites();
    if (!r)
        r = l.finish();
    if (r) {
        // release resets the whole image, message included, so the text is saved here and put back
        // afterwards.
        char keep[sizeof out->msg];
        for (u64 k = 0; k < sizeof keep; ++k)
            keep[k] = out->msg[k];
        release(e, out);
        for (u64 k = 0; k < sizeof keep; ++k)
            out->msg[k] = keep[k];
        out->error = r;
    }
    return r;
}

// Drops the init region while the core stays in use. Clearing the pointer makes a second call,
// such as the one from release, do nothing.
void release_init(const env& e, image* m)
{
    if (m->init)
        e.unmap(e.ctx, m->init, m->init_size);
    m->init = nullptr;
    m->init_size = 0;
}

// Accepts an image from any stage of loading, since regions that were never mapped are null and
// skipped. The reset at the end means that a repeated call unmaps nothing.
void release(const env& e, image* m)
{
    release_init(e, m);
    if (m->core)
        e.unmap(e.ctx, m->core, m->core_size);
    if (m->meta)
        e.unmap(e.ctx, m->meta, m->meta_size);
    *m = image{};
}

// Passes each key and value to fn without mapping anything; no env callback is used on this path,
// so an empty env will do. The pointers lead into the file buffer, and a key is not terminated, so
// fn has to go by klen.
int read_modinfo(const u8* file, u64 size, void* ctx,
                 void (*fn)(void* ctx, const char* key, u64 klen, const char* value, u64 vlen), char* msg,
                 u64 msg_size)
{
    image scratch{};
    env none{};
    loader l{none, file, size, &scratch};
    int r = l.check_structure();
    const shdr* mi = r ? nullptr : find(l.sh, l.eh->shnum, l.shstr, ".modinfo");
    // The tests run in this order so that the last byte is read only from a section that exists,
    // has file bytes and is not empty. Unlike in check_modinfo, the section need not be marked as
    // loaded.
    if (!r && (!mi || mi->type == sht_nobits || mi->size == 0 || file[mi->offset + mi->size - 1] != 0))
        r = l.bad("no module information (.modinfo)");
    if (r) {
        text t(msg, msg_size);
        t.s(scratch.msg);
        return r;
    }
    const char* p = reinterpret_cast<const char*>(file + mi->offset);
    for (u64 off = 0; off < mi->size;) {
        const char* kv = p + off;
        u64 n = slen(kv, mi->size - off);
        u64 eq = 0;
        // The first '=' splits the string: "parm=a=b" gives the key "parm" and the 3-character
        // value "a=b". A string without '=' is skipped.
        while (eq < n && kv[eq] != '=')
            ++eq;
        if (eq < n)
            fn(ctx, kv, eq, kv + eq + 1, n - eq - 1);
        off += n + 1;
    }
    return 0;
}

// Searches the symbol copies kept in the image, so the file buffer is no longer needed. The first
// match counts whatever its binding, and 0 means that no loaded symbol has the name.
u64 symbol_address(const image& m, const char* name)
{
    const sym* syms = reinterpret_cast<const sym*>(m.symbols);
    for (u32 i = 1; i < m.symbol_count; ++i) {
        const sym& y = syms[i];
        // The comparison with section_count also drops absolute symbols, whose marker is far above
        // any section number, before sections[] is indexed.
        if (y.shndx == shn_undef || y.shndx >= m.section_count || !streq(m.strtab + y.name, name))
            continue;
        if (!m.sections[y.shndx].addr)
            continue;
        return m.sections[y.shndx].addr + y.value;
    }
    return 0;
}

const placed_section* section_at(const image& m, u64 addr)
{
    for (u32 i = 1; i < m.section_count; ++i) {
        const placed_section& s = m.sections[i];
        // The end is exclusive, so an address just past a section does not belong to it and an
        // empty section never matches.
        if (s.addr && addr >= s.addr && addr - s.addr < s.size)
            return &s;
    }
    return nullptr;
}

}  // namespace kmod
