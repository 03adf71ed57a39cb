// The module loader core of the stand-in kernel proper: it reads a module
// file, checks it, lays its allocated sections out, links it and prepares
// its code sites. It uses no hosted library and reaches memory, protection
// and the symbol lookup only through the callbacks of `kmod_env`, so the
// same code can run in ring 0 inside a test kernel.
//
// Module files are untrusted input: every offset, size, index and value is
// checked before use, a refused file leaves nothing mapped, and no module
// code runs here.
#pragma once

#include <kavro/module.h>
#include <kavro/moduleparam.h>

namespace kmod {

enum : unsigned { prot_read = 1, prot_write = 2, prot_exec = 4 };

// Limits of a module file the loader accepts (the module checker holds
// files to the same ones): section count, size of an allocated section,
// alignment of a section.
constexpr u32 max_sections = 4096;
constexpr u64 max_section_size = u64(64) << 20;
constexpr u64 max_section_align = 4096;

struct env {
    void* ctx;
    // Zeroed, writable, page-aligned memory whose every address fits a
    // sign-extended 32-bit field (below 2 GiB, or in the top 2 GiB); null
    // when there is none.
    void* (*map)(void* ctx, u64 size);
    void (*unmap)(void* ctx, void* p, u64 size);
    bool (*protect)(void* ctx, void* p, u64 size, unsigned prot);
    // Address and interface checksum of an export of the kernel or of an
    // already loaded module; false when nothing exports `name`.
    bool (*resolve)(void* ctx, const char* name, u64* address, u32* crc);
    const char* vermagic;
    const char* layout_name;
    u32 layout_crc;
    // Rewrite the listed code sites for the running processor (true) or
    // leave them as built (false); listed sites are verified either way.
    bool patch_sites;
    // When patching: whether the running processor has an alternative's
    // feature (null: none), and where a paravirtual operation of a type
    // really lives (null, or 0 for a type: the call stays as built). A
    // static call is pointed at its key's target as the loader finds it;
    // a key that changes later does not reach patched sites.
    bool (*cpu_has)(void* ctx, u16 feature);
    u64 (*paravirt_target)(void* ctx, u8 type);
};

// A section as placed in memory (address 0 when not allocated).
struct placed_section {
    u64 addr;
    u64 size;
    u32 name;  // offset in `shstrtab`
    u64 flags;
};

struct image {
    u8* core;  // code, read-only data, writable data
    u64 core_size;
    u8* init;  // `.init.*` sections, released after init
    u64 init_size;
    u8* meta;  // section table, symbols and names kept for lookups
    u64 meta_size;

    struct module* record;  // the loaded `__this_module`
    const char* name;       // "name" key (inside the loaded `.modinfo`)
    const char* modinfo;    // the loaded `.modinfo` and its size
    u64 modinfo_size;
    const struct kernel_param* params;
    u64 param_count;
    const struct kernel_symbol* ksymtab;
    const u32* kcrctab;
    u64 export_count;

    placed_section* sections;
    u32 section_count;
    const char* shstrtab;
    const u8* symbols;  // Elf64_Sym[], names in `strtab`
    u32 symbol_count;
    const char* strtab;
    u64 strtab_size;

    int error;      // 0, or the negative error number of a refused load
    char msg[200];  // what was wrong, for the kernel log
};

// Loads `file` into `out`. Returns 0, or a negative error number with a
// message in out->msg and nothing left mapped.
int load(const env& e, const u8* file, u64 size, image* out);
// Releases the init region (after init ran).
void release_init(const env& e, image* m);
// Releases everything load() mapped.
void release(const env& e, image* m);

// Reads a module's "key=value" strings without loading it (for the module
// directory index): calls `fn(ctx, key, key_len, value, value_len)` for each.
// Returns 0 or a negative error number with a message in `msg`.
int read_modinfo(const u8* file, u64 size, void* ctx,
                 void (*fn)(void* ctx, const char* key, u64 klen, const char* value, u64 vlen), char* msg,
                 u64 msg_size);

// Address of a symbol of a loaded module by name (0 when none).
u64 symbol_address(const image& m, const char* name);
// The section of a loaded module holding `addr` (null when none).
const placed_section* section_at(const image& m, u64 addr);

}  // namespace kmod
