// The fake firmware's core: arena and allocator, call dispatch (native entries
// and the 32-bit thunk), the caller's stack, handles, configuration tables and
// the invariant checks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "boot/efistub/fwcall.h"
#include "standins/fakefw/service.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// With AddressSanitizer on, free arena memory is poisoned, so a stray access stops the test at
// once. Without it poison() and unpoison() do nothing, and only the FREED_FILL bytes hint at a
// stale read.
#define FAKEFW_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FAKEFW_ASAN 1
#endif
#if defined(FAKEFW_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// The test executable's own image (linker-provided): in mixed32 the stub's
// globals, constants and string literals lie there, below 4 GiB.
extern "C" char __executable_start[];
extern "C" char _end[];

// Calls fn(arg) on the stack that ends at top (x86-64 System V).
extern "C" void fakefw_call_on_stack(uint64_t top, void (*fn)(void*), void* arg);
// rbp is callee-saved, so the old stack pointer survives fn there and comes back once fn returns.
// top must be 16-byte aligned, because the ABI wants that alignment at the call instruction; the
// end of a page-aligned mapping meets this.
asm(R"(
    .pushsection .text
    .globl fakefw_call_on_stack
    .type fakefw_call_on_stack, @function
fakefw_call_on_stack:
    push %rbp
    mov %rsp, %rbp
    mov %rdi, %rsp
    mov %rdx, %rdi
    call *%rsi
    mov %rbp, %rsp
    pop %rbp
    ret
    .size fakefw_call_on_stack, .-fakefw_call_on_stack
    .popsection
)");

namespace fakefw {

namespace {

// The one live firmware. Service entries receive only the caller's arguments and no context
// pointer, so handlers reach their state through active(), which reads this.
firmware* current = nullptr;

constexpr uint64_t FOUR_GIB = 1ull << 32;
constexpr uint64_t STACK_SIZE = 1ull << 20;
// In mixed32 a table member holds a token instead of a code address: TOKEN_BASE plus the registry
// index times TOKEN_STRIDE. The service at index 3 gets 0xf0000030, and thunk_to_firmware32 turns
// that back into 3.
constexpr uint32_t TOKEN_BASE = 0xf0000000u;
constexpr uint32_t TOKEN_STRIDE = 0x10;
constexpr unsigned CONFIG_TABLE_CAPACITY = 64;
constexpr uint8_t FREED_FILL = 0xaf;

// Services are only ever appended, so an index, and with it a token, keeps its meaning even when
// one firmware is destroyed and another built. The function-local static is ready at its first
// use, whatever the order of static initialization.
std::vector<const service*>& registry()
{
    static std::vector<const service*> services;
    return services;
}

// Rounds up: 4096 bytes make one page, 4097 make two, 0 makes none. A size within a page of 2^64
// wraps to a small count, so a caller that takes sizes from the stub has to bound them itself.
uint64_t pages_for(uint64_t size)
{
    return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

std::string hex(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)v);
    return buf;
}

// Fills table members that have no behaviour of their own, so a call to one is reported by check()
// and does not jump through a null pointer.
uint64_t unimplemented(call&)
{
    active().violation("a firmware member the fake does not implement was called");
    return EFI_UNSUPPORTED;
}

typedef efi_status_t(EFIAPI* no_arguments_t)();

} // namespace

FAKEFW_SERVICE(svc_unimplemented, "(unimplemented)", no_arguments_t, unimplemented);

const char* layout_name(layout lay)
{
    return lay == layout::native64 ? "native64" : "mixed32";
}

firmware& active()
{
    if (!current) {
        fprintf(stderr, "fakefw: a firmware service was called with no fake firmware\n");
        abort();
    }
    return *current;
}

std::string guid_text(const efi_guid_t& g)
{
    char buf[48];
    snprintf(buf, sizeof(buf), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Registers the service on first use and finds it again later, so one service has the same token
// in whichever table it appears.
uint32_t token_of(const service& s)
{
    auto& services = registry();
    auto it = std::find(services.begin(), services.end(), &s);
    // For a service not yet listed this is the old size, which is exactly the place push_back
    // gives it below.
    size_t index = it - services.begin();
    if (it == services.end())
        services.push_back(&s);
    return TOKEN_BASE + (uint32_t)index * TOKEN_STRIDE;
}

// ---- call ---------------------------------------------------------------------

call::call(layout lay, const uint64_t* raw, unsigned count) : lay_(lay), raw_(raw, raw + count) {}

// Arguments are consumed strictly in order, so a handler must take even those it ignores. Reading
// past the last one yields 0.
uint64_t call::take()
{
    return next_ < raw_.size() ? raw_[next_++] : 0;
}

uint8_t call::u8() { return (uint8_t)take(); }
uint32_t call::u32() { return (uint32_t)take(); }
// A native word is the whole slot. In mixed32 the upper half is cut off, as a 32-bit callee would
// never see it.
uint64_t call::uintn() { return lay_ == layout::native64 ? take() : (uint32_t)take(); }
uint64_t call::ptr() { return uintn(); }

// A 32-bit caller passes a 64-bit argument in two slots, low half first: slots 1 and 2 give
// 0x200000001. Reading such an argument with uintn() would shift every argument after it.
uint64_t call::u64()
{
    if (lay_ == layout::native64)
        return take();
    uint64_t low = (uint32_t)take();
    return low | (uint64_t)(uint32_t)take() << 32;
}

// ---- lifecycle ----------------------------------------------------------------

firmware::firmware(const config& cfg) : cfg_(cfg)
{
    if (current) {
        fprintf(stderr, "fakefw: only one fake firmware may exist at a time\n");
        abort();
    }
    // Set before the tables are built, so anything called during construction can already use
    // active().
    current = this;
    cfg_.arena_size = pages_for(cfg_.arena_size) * EFI_PAGE_SIZE;

    // A fixed base must not replace an existing mapping. Kernels that do not know
    // MAP_FIXED_NOREPLACE treat the address as a hint, which is why the result is compared with
    // the wanted base as well. Without a base, mixed32 asks for low memory so that addresses fit
    // in 32 bits.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (cfg_.arena_base)
        flags |= MAP_FIXED_NOREPLACE;
    else if (!native())
        flags |= MAP_32BIT;
    void* p = mmap((void*)(uintptr_t)cfg_.arena_base, cfg_.arena_size, PROT_READ | PROT_WRITE,
                   flags, -1, 0);
    if (p == MAP_FAILED || (cfg_.arena_base && (uint64_t)(uintptr_t)p != cfg_.arena_base)) {
        fprintf(stderr, "fakefw: cannot map the arena at 0x%llx\n",
                (unsigned long long)cfg_.arena_base);
        abort();
    }
    arena_ = (uint64_t)(uintptr_t)p;
    if (!native() && arena_ + cfg_.arena_size > FOUR_GIB)
        violation("the arena of a 32-bit firmware must lie below 4 GiB");
    // Everything starts out free and therefore poisoned. take_region() opens just the pages it
    // hands out.
    poison(arena_, cfg_.arena_size);

    // The ordinary thread stack lies above 4 GiB, where 32-bit firmware could reach neither the
    // stack nor the locals passed by address. run() switches to this one.
    if (!native()) {
        void* s = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
        if (s == MAP_FAILED) {
            fprintf(stderr, "fakefw: cannot map a stack below 4 GiB\n");
            abort();
        }
        stack_ = (uint64_t)(uintptr_t)s;
        if ((uint64_t)(uintptr_t)_end > FOUR_GIB)
            violation("the test executable must be linked below 4 GiB (non-PIE) for mixed32");
    }

    // regions_ covers the arena plus the extra regions and stays sorted by start, since
    // take_region() and release_region() work on neighbours by index. Extra regions appear in the
    // memory map but have no memory behind them (backed is false), so their contents must not be
    // touched.
    regions_.push_back({arena_, cfg_.arena_size / EFI_PAGE_SIZE, EfiConventionalMemory,
                        EFI_MEMORY_WB, true});
    for (const extra_region& r : cfg_.extra_regions)
        regions_.push_back({r.start, r.pages, r.type, r.attribute, false});
    std::sort(regions_.begin(), regions_.end(),
              [](const region& a, const region& b) { return a.start < b.start; });

    // Has to come last: it allocates from the arena, which needs the region list.
    build_tables();
}

firmware::~firmware()
{
    // Shadow memory outlives the mapping: leave none of it poisoned.
    unpoison(arena_, cfg_.arena_size);
    munmap((void*)(uintptr_t)arena_, cfg_.arena_size);
    if (stack_)
        munmap((void*)(uintptr_t)stack_, STACK_SIZE);
    // Lets the next firmware be constructed; the constructor aborts while this is set.
    current = nullptr;
}

namespace {

// Carries the callback through the single void* of fakefw_call_on_stack. The other two fields hold
// the caller's stack bounds, which the sanitizer reports on arrival and needs again for the way
// back.
struct run_context {
    const std::function<void()>* fn;
    const void* caller_bottom;
    size_t caller_size;
};

void run_on_low_stack(void* p)
{
    run_context* ctx = static_cast<run_context*>(p);
#if defined(FAKEFW_ASAN)
    // Completes the switch begun in run() and learns the bounds of the stack that was left. It
    // must precede the callback, or the sanitizer would judge the callback's frames against the
    // wrong stack.
    __sanitizer_finish_switch_fiber(nullptr, &ctx->caller_bottom, &ctx->caller_size);
#endif
    (*ctx->fn)();
#if defined(FAKEFW_ASAN)
    // The null first argument tells the sanitizer that this stack is being left for good, so it
    // drops the fake frames kept for it.
    __sanitizer_start_switch_fiber(nullptr, ctx->caller_bottom, ctx->caller_size);
#endif
}

} // namespace

// Stub code for 32-bit firmware has to run inside fn here, because thunk_to_firmware32 refuses a
// call made from a stack above 4 GiB. Native code needs no switch.
void firmware::run(const std::function<void()>& fn)
{
    if (native()) {
        fn();
        return;
    }
    run_context ctx = {&fn, nullptr, 0};
#if defined(FAKEFW_ASAN)
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, (const void*)(uintptr_t)stack_, STACK_SIZE);
#endif
    // Stacks grow downwards, so the callee starts at the end of the mapping.
    fakefw_call_on_stack(stack_ + STACK_SIZE, run_on_low_stack, &ctx);
#if defined(FAKEFW_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

// ---- memory ----------------------------------------------------------------------

void firmware::poison(uint64_t addr, uint64_t len)
{
#if defined(FAKEFW_ASAN)
    ASAN_POISON_MEMORY_REGION((void*)(uintptr_t)addr, len);
#else
    (void)addr;
    (void)len;
#endif
}

void firmware::unpoison(uint64_t addr, uint64_t len)
{
#if defined(FAKEFW_ASAN)
    ASAN_UNPOISON_MEMORY_REGION((void*)(uintptr_t)addr, len);
#else
    (void)addr;
    (void)len;
#endif
}

// Tells whether 32-bit firmware may touch the range. It must lie wholly in the arena, the low
// stack or the executable's image; a range that runs from one into another is refused. Native
// firmware accepts every address.
bool firmware::reachable(uint64_t addr, uint64_t len) const
{
    if (native())
        return true;
    // end is exclusive, so a range may end exactly at 4 GiB. An end below addr means the sum
    // wrapped.
    uint64_t end = addr + len;
    if (end < addr || end > FOUR_GIB)
        return false;
    auto inside = [&](uint64_t base, uint64_t size) { return addr >= base && end <= base + size; };
    uint64_t image = (uint64_t)(uintptr_t)__executable_start;
    return inside(arena_, cfg_.arena_size) || inside(stack_, STACK_SIZE) ||
           inside(image, (uint64_t)(uintptr_t)_end - image);
}

// Firmware addresses are host addresses, so this checks and casts but translates nothing. A null
// or unreachable address becomes a violation naming the running service, and the caller gets
// nullptr, which it must test before use.
uint8_t* firmware::host(uint64_t addr, uint64_t len)
{
    if (!addr || !reachable(addr, len)) {
        violation(std::string(current_service_ ? current_service_ : "the fake") +
                  " was handed an address the firmware cannot reach: " + hex(addr));
        return nullptr;
    }
    return reinterpret_cast<uint8_t*>((uintptr_t)addr);
}

// Writes 8 bytes in native64 and 4 in mixed32, where the upper half of value is dropped. Use
// put_bytes() for fields that are 64 bits wide in both layouts.
void firmware::store_word(uint64_t addr, uint64_t value)
{
    if (uint8_t* p = host(addr, word()))
        memcpy(p, &value, word()); // little-endian: the low half first
}

// Starts from zero so that a 4-byte load comes back zero-extended; an unreachable address also
// reads as 0.
uint64_t firmware::load_word(uint64_t addr)
{
    uint64_t value = 0;
    if (const uint8_t* p = host(addr, word()))
        memcpy(&value, p, word());
    return value;
}

std::vector<uint8_t> firmware::bytes(uint64_t addr, uint64_t len)
{
    const uint8_t* p = host(addr, len);
    return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>();
}

void firmware::put_bytes(uint64_t addr, const void* data, uint64_t len)
{
    // Tested before host(), so that copying nothing to a null address is no violation.
    if (len == 0)
        return;
    if (uint8_t* p = host(addr, len))
        memcpy(p, data, len);
}

// Reads up to the terminating zero, or up to the first unit that is not reachable, and keeps what
// it has by then. Each unit is checked by itself because the length is unknown, and built from
// bytes so that the address need not be aligned.
std::u16string firmware::read_string16(uint64_t addr)
{
    std::u16string text;
    for (;; addr += 2) {
        const uint8_t* p = host(addr, 2);
        if (!p)
            break;
        char16_t unit = (char16_t)(p[0] | p[1] << 8);
        if (!unit)
            break;
        text.push_back(unit);
    }
    return text;
}

// Cuts the range out of one region and gives it the new type; up to two remainders keep the old
// one. Taking 2 pages at 0x104000 from 10 pages at 0x100000 leaves 4 free pages, the 2 taken and 4
// more free. The range must lie inside the region and be page-aligned.
uint64_t firmware::take_region(size_t index, uint64_t start, uint64_t pages, uint32_t type)
{
    // A copy, because the erase below would leave a reference pointing at another region or past
    // the end.
    region r = regions_[index];
    std::vector<region> parts;
    if (start > r.start)
        parts.push_back({r.start, (start - r.start) / EFI_PAGE_SIZE, r.type, r.attribute, r.backed});
    parts.push_back({start, pages, type, r.attribute, r.backed});
    uint64_t end = start + pages * EFI_PAGE_SIZE;
    uint64_t r_end = r.start + r.pages * EFI_PAGE_SIZE;
    if (end < r_end)
        parts.push_back({end, (r_end - end) / EFI_PAGE_SIZE, r.type, r.attribute, r.backed});
    regions_.erase(regions_.begin() + index);
    regions_.insert(regions_.begin() + index, parts.begin(), parts.end());
    // Any change to the map makes older keys stale, so a caller of ExitBootServices has to fetch
    // the map again after an allocation or a free.
    map_key_++;
    if (r.backed)
        unpoison(start, pages * EFI_PAGE_SIZE);
    return start;
}

// Undoes take_region(). Allocated regions are never merged, so start and page count match one
// region exactly.
void firmware::release_region(uint64_t start, uint64_t pages)
{
    for (size_t i = 0; i < regions_.size(); i++) {
        if (regions_[i].start == start && regions_[i].pages == pages) {
            regions_[i].type = EfiConventionalMemory;
            if (regions_[i].backed) {
                // The fill comes before the poison, since writing to poisoned memory would itself
                // be reported.
                memset((void*)(uintptr_t)start, FREED_FILL, pages * EFI_PAGE_SIZE);
                poison(start, pages * EFI_PAGE_SIZE);
            }
            // Merge with free neighbours of the same kind.
            auto same = [&](const region& a, const region& b) {
                // Regions merge only if type, attribute and backing agree and one ends where the
                // other starts. A gap between them, or an extra region beside the arena, keeps
                // them apart.
                return a.type == b.type && a.attribute == b.attribute && a.backed == b.backed &&
                       a.start + a.pages * EFI_PAGE_SIZE == b.start;
            };
            // The following neighbour goes first: erasing it leaves index i valid for the check of
            // the preceding one.
            if (i + 1 < regions_.size() && same(regions_[i], regions_[i + 1])) {
                regions_[i].pages += regions_[i + 1].pages;
                regions_.erase(regions_.begin() + i + 1);
            }
            if (i > 0 && same(regions_[i - 1], regions_[i])) {
                regions_[i - 1].pages += regions_[i].pages;
                regions_.erase(regions_.begin() + i);
            }
            map_key_++;
            return;
        }
    }
}

// Returns the base address, or 0 if nothing fits. Regions are searched from the highest down, and
// a block is cut from the top of the first that fits. AllocateAddress instead needs a free region
// that holds the exact range.
uint64_t firmware::allocate_pages(uint32_t alloc_type, uint32_t memory_type, uint64_t pages,
                                  uint64_t address, bool by_stub)
{
    // More pages than the address space holds cannot be had (and their
    // byte count would wrap).
    if (pages == 0 || pages > (~0ull >> 12))
        return 0;
    uint64_t len = pages * EFI_PAGE_SIZE;
    // The highest address the block may contain, inclusive. For 32-bit firmware it is lowered to
    // the last byte below 4 GiB.
    uint64_t limit = alloc_type == AllocateMaxAddress ? address : ~0ull;
    if (!native() && limit >= FOUR_GIB)
        limit = FOUR_GIB - 1;
    uint64_t base = 0;
    for (size_t i = regions_.size(); i-- > 0;) {
        const region& r = regions_[i];
        if (r.type != EfiConventionalMemory)
            continue;
        uint64_t r_end = r.start + r.pages * EFI_PAGE_SIZE;
        if (alloc_type == AllocateAddress) {
            // The middle comparison rejects a range whose end wraps around.
            if (address >= r.start && address + len > address && address + len <= r_end &&
                (address & (EFI_PAGE_SIZE - 1)) == 0) {
                base = take_region(i, address, pages, memory_type);
                break;
            }
            continue;
        }
        // A region without memory behind it is given out only to a caller that names its address.
        if (!r.backed)
            continue;
        // Turns the inclusive limit into an exclusive page boundary: 0x12fff gives 0x13000, while
        // 0x12345 gives 0x12000, as the page at 0x12000 would reach past the limit.
        uint64_t top = std::min(r_end, (limit + 1) & ~(EFI_PAGE_SIZE - 1));
        // With no limit, limit + 1 wraps to 0, so the region's own end is used instead.
        if (limit == ~0ull)
            top = r_end;
        if (top < r.start + len)
            continue;
        // The loop must end here: take_region() has rebuilt regions_, and r no longer refers to a
        // valid entry.
        base = take_region(i, top - len, pages, memory_type);
        break;
    }
    if (base)
        allocations_.push_back({base, len, pages, memory_type, false, by_stub});
    return base;
}

// Needs the exact address and page count of one earlier page allocation. Part of a block, a pool
// block or a second free yields false and changes nothing.
bool firmware::free_pages(uint64_t addr, uint64_t pages)
{
    for (size_t i = 0; i < allocations_.size(); i++) {
        const allocation& a = allocations_[i];
        if (!a.pool && a.addr == addr && a.pages == pages) {
            allocations_.erase(allocations_.begin() + i);
            release_region(addr, pages);
            return true;
        }
    }
    return false;
}

uint64_t firmware::allocate_pool(uint32_t type, uint64_t size, bool by_stub)
{
    // Even an empty block gets a page, so its address is unique and can be freed. Each pool block
    // has pages of its own and shares them with no other.
    uint64_t pages = std::max<uint64_t>(1, pages_for(size));
    // Also catches huge sizes for which the page count above wrapped.
    if (size > cfg_.arena_size)
        return 0;
    uint64_t addr = allocate_pages(AllocateAnyPages, type, pages, 0, by_stub);
    if (!addr)
        return 0;
    allocation& a = allocations_.back();
    // allocate_pages() recorded plain pages. Marking the entry as pool keeps free_pages() from
    // accepting it, and size becomes the number of bytes asked for.
    a.pool = true;
    a.size = size;
    // Pool memory holds no promise of its contents.
    memset((void*)(uintptr_t)addr, FREED_FILL, pages * EFI_PAGE_SIZE);
    // Closes the rest of the last page: for 100 bytes the 3996 behind them are poisoned, so an
    // overrun by one byte is caught.
    poison(addr + size, pages * EFI_PAGE_SIZE - size);
    return addr;
}

bool firmware::free_pool(uint64_t addr)
{
    for (size_t i = 0; i < allocations_.size(); i++) {
        allocation a = allocations_[i];
        if (a.pool && a.addr == addr) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>((uintptr_t)addr);
            // The contents are saved before the fill destroys them, so a test can still inspect
            // what a block held when it was freed.
            freed_.push_back({addr, a.type, std::vector<uint8_t>(p, p + a.size)});
            allocations_.erase(allocations_.begin() + i);
            // Opens the poisoned tail again, since release_region() fills whole pages.
            unpoison(addr, a.pages * EFI_PAGE_SIZE);
            release_region(addr, a.pages);
            return true;
        }
    }
    return false;
}

// Memory for the fake's own use: zeroed, and not counted as the stub's, so check() never reports
// it as leaked. Running out is fatal here, whereas the stub gets a plain failure from
// allocate_pool().
uint64_t firmware::alloc_firmware(uint64_t size, uint32_t type)
{
    uint64_t addr = allocate_pool(type, size, false);
    if (!addr) {
        fprintf(stderr, "fakefw: the arena is full\n");
        abort();
    }
    memset((void*)(uintptr_t)addr, 0, size);
    return addr;
}

// Marks an address the stub leaves allocated on purpose, which exempts it from the leak check.
void firmware::hand_over(uint64_t addr)
{
    handed_over_.push_back(addr);
}

std::vector<EFI_MEMORY_DESCRIPTOR> firmware::memory_map() const
{
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    for (const region& r : regions_)
        map.push_back({r.type, 0, r.start, 0, r.pages, r.attribute});
    return map;
}

// ---- calls --------------------------------------------------------------------------

uint64_t firmware::entry_of(const service& s) const
{
    // What a table member holds: a callable address for native callers, a token for the thunk
    // otherwise.
    return native() ? s.native_entry : token_of(s);
}

// Both layouts pass through here. Scripts for the service run in the order they were added, and
// the first to return a status replaces the handler. Breaking the ExitBootServices order is
// recorded, yet the call still proceeds.
uint64_t firmware::dispatch(const service& s, call& c)
{
    // Restored at the end, because a handler may itself lead to another dispatch and host() names
    // the current service in its messages.
    const char* outer = current_service_;
    current_service_ = s.name;
    std::string name = s.name;
    if (exited_)
        violation(name + " called after ExitBootServices succeeded");
    else if (exit_refused_ && name != "GetMemoryMap" && name != "ExitBootServices")
        violation(name + " called between a refused and a successful ExitBootServices");

    std::optional<uint64_t> status;
    for (script_fn& fn : scripts_[name]) {
        // Each script, and then the handler, must see the arguments from the first one on.
        c.rewind();
        status = fn(c);
        if (status)
            break;
    }
    if (!status) {
        c.rewind();
        status = s.handler(c);
    }
    // Recorded after the handler has run, so a nested call stands before the one that caused it.
    calls_.push_back({name, c.raw(), *status});
    current_service_ = outer;
    return *status;
}

std::vector<call_record> firmware::calls(const std::string& service) const
{
    std::vector<call_record> out;
    for (const call_record& r : calls_)
        if (r.service == service)
            out.push_back(r);
    return out;
}

size_t firmware::count(const std::string& service) const
{
    return calls(service).size();
}

void firmware::script(const std::string& service, script_fn fn)
{
    scripts_[service].push_back(std::move(fn));
}

// Fails the nth call only, counting from 1: with nth 2 the first call passes, the second returns
// status, and later ones pass again. Zero or less never fires. Calls that an earlier script
// already answered are not counted.
void firmware::fail(const std::string& service, uint64_t status, int nth)
{
    // Shared, so that copies of the closure count down together.
    auto left = std::make_shared<int>(nth);
    script(service, [left, status](call&) -> std::optional<uint64_t> {
        if (*left > 0 && --*left == 0)
            return status;
        return std::nullopt;
    });
}

// Succeeds only with the key of the current map. After a refusal dispatch() tolerates just
// GetMemoryMap and ExitBootServices until an exit succeeds.
bool firmware::exit_boot_services(uint64_t key)
{
    if (key != map_key_) {
        exit_refused_ = true;
        return false;
    }
    exited_ = true;
    exit_refused_ = false;
    return true;
}

// ---- handles --------------------------------------------------------------------------

uint64_t firmware::new_handle()
{
    // A handle is the address of a small arena block, which makes it unique, nonzero and, in
    // mixed32, fit for 32 bits.
    uint64_t handle = alloc_firmware(16);
    handles_.push_back({handle, {}, {}});
    return handle;
}

void firmware::install_protocol(uint64_t handle, const efi_guid_t& guid, uint64_t interface)
{
    for (handle_record& h : handles_) {
        if (h.handle == handle) {
            h.protocols.push_back({guid, interface});
            return;
        }
    }
    violation("install_protocol on an unknown handle " + hex(handle));
}

// Returns 0 both for an unknown handle and for a missing protocol. If a GUID was installed twice,
// the first interface wins.
uint64_t firmware::protocol_of(uint64_t handle, const efi_guid_t& guid) const
{
    for (const handle_record& h : handles_)
        if (h.handle == handle)
            for (const auto& p : h.protocols)
                if (!memcmp(&p.first, &guid, sizeof(guid)))
                    return p.second;
    return 0;
}

void firmware::set_device_path(uint64_t handle, const std::vector<uint8_t>& path)
{
    for (handle_record& h : handles_)
        if (h.handle == handle)
            h.device_path = path;
}

// Ties host-side data to an interface address, which is the self pointer its members are later
// called with. Setting it again replaces the old state.
void firmware::set_state(uint64_t interface, std::shared_ptr<void> state)
{
    states_[interface] = std::move(state);
}

// ---- configuration tables -----------------------------------------------------------------

template <class W>
void firmware::write_table_rows()
{
    // Copies the whole list into the table the stub sees, with pointers of width W. It needs
    // systab_ and tables_, so build_tables() allocates both first. Rows left over from a longer
    // list stay in memory beyond the count.
    auto* st = at<EFI_SYSTEM_TABLE<W>>(systab_);
    auto* rows = reinterpret_cast<EFI_CONFIGURATION_TABLE<W>*>((uintptr_t)tables_);
    for (size_t i = 0; i < config_tables_.size(); i++) {
        rows[i].VendorGuid = config_tables_[i].first;
        rows[i].VendorTable = (W)config_tables_[i].second;
    }
    st->NumberOfTableEntries = (W)config_tables_.size();
    st->ConfigurationTable = (W)tables_;
}

// A zero table removes the entry, a known GUID has its pointer replaced, and a new one is appended
// while there is room. The visible rows are rewritten in every case.
void firmware::install_table(const efi_guid_t& guid, uint64_t table)
{
    auto it = std::find_if(config_tables_.begin(), config_tables_.end(), [&](const auto& row) {
        return !memcmp(&row.first, &guid, sizeof(guid));
    });
    if (!table) {
        if (it != config_tables_.end())
            config_tables_.erase(it);
    } else if (it != config_tables_.end()) {
        it->second = table;
    } else if (config_tables_.size() < CONFIG_TABLE_CAPACITY) {
        config_tables_.push_back({guid, table});
    } else {
        violation("configuration table full");
    }
    if (native())
        write_table_rows<uint64_t>();
    else
        write_table_rows<uint32_t>();
}

uint64_t firmware::table(const efi_guid_t& guid) const
{
    for (const auto& row : config_tables_)
        if (!memcmp(&row.first, &guid, sizeof(guid)))
            return row.second;
    return 0;
}

uint64_t firmware::table_count() const
{
    return config_tables_.size();
}

// ---- invariants ------------------------------------------------------------------------------

void firmware::violation(const std::string& what)
{
    violations_.push_back(std::string("[") + layout_name(cfg_.lay) + "] " + what);
}

// Empties the list, so a test that provokes a violation on purpose can take it out before check()
// runs.
std::vector<std::string> firmware::take_violations()
{
    std::vector<std::string> out;
    out.swap(violations_);
    return out;
}

// Returns the recorded violations plus one line for each block the stub allocated and still holds.
// Freed blocks have already left allocations_. A block counts as kept if it was handed over or is
// installed as a configuration table.
std::vector<std::string> firmware::check() const
{
    std::vector<std::string> out = violations_;
    for (const allocation& a : allocations_) {
        if (!a.by_stub)
            continue;
        bool kept = std::find(handed_over_.begin(), handed_over_.end(), a.addr) != handed_over_.end();
        for (const auto& row : config_tables_)
            kept = kept || row.second == a.addr;
        if (!kept)
            out.push_back(std::string("[") + layout_name(cfg_.lay) + "] " +
                          (a.pool ? "pool block " : "pages ") + hex(a.addr) + " (" +
                          std::to_string(a.size) + " bytes, type " + std::to_string(a.type) +
                          ") never freed");
    }
    return out;
}

} // namespace fakefw

// ---- the thunk seam -----------------------------------------------------------------------------

extern "C" uint32_t thunk_to_firmware32(uint32_t function, uint32_t a1, uint32_t a2, uint32_t a3,
                                        uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7,
                                        uint32_t a8)
{
    using namespace fakefw;
    firmware& fw = active();
    if (fw.native())
        fw.violation("thunk_to_firmware32 called with 64-bit firmware");
    // The address of this frame stands for the caller's stack, since the thunk runs on whatever
    // stack the stub was using.
    uint64_t frame = (uint64_t)(uintptr_t)__builtin_frame_address(0);
    if (frame >= FOUR_GIB) {
        // Real firmware faults here. Its pointer arguments were cut to 32 bits
        // and may alias the arena by chance, so nothing of them is touched.
        fw.violation("a 32-bit firmware call on a stack above 4 GiB");
        return efi_narrow_status(EFI_UNSUPPORTED);
    }

    auto& services = registry();
    // A function below TOKEN_BASE wraps here, which does no harm because the test below rejects it
    // before the index is used.
    uint32_t index = (function - TOKEN_BASE) / TOKEN_STRIDE;
    if (function < TOKEN_BASE || (function - TOKEN_BASE) % TOKEN_STRIDE ||
        index >= services.size()) {
        fw.violation("call of " + hex(function) + ", which is no firmware member");
        return efi_narrow_status(EFI_UNSUPPORTED);
    }
    // All eight slots are passed whatever the service needs. The handler takes as many as its
    // signature has, two for each 64-bit argument.
    const uint64_t raw[] = {a1, a2, a3, a4, a5, a6, a7, a8};
    call c(layout::mixed32, raw, 8);
    return efi_narrow_status(fw.dispatch(*services[index], c));
}

namespace fakefw {

void firmware::build_tables()
{
    // The extra unit is the terminator; alloc_firmware() has zeroed it, so only the text is
    // copied.
    uint64_t vendor = alloc_firmware((cfg_.vendor.size() + 1) * 2, EfiRuntimeServicesData);
    put_bytes(vendor, cfg_.vendor.data(), cfg_.vendor.size() * 2);
    // Room for the full capacity from the start, so the array never moves when tables are added
    // later.
    tables_ = alloc_firmware(CONFIG_TABLE_CAPACITY * (native() ? sizeof(EFI_CONFIGURATION_TABLE<uint64_t>)
                                                               : sizeof(EFI_CONFIGURATION_TABLE<uint32_t>)),
                             EfiRuntimeServicesData);
    uint64_t boot = make_boot_services(*this);
    uint64_t runtime = make_runtime_services(*this);
    uint64_t con_out = make_con_out(*this);

    // One body for both layouts: W is the type of the pointer-sized fields, and the casts cut
    // addresses to it. That loses nothing in mixed32, where the arena lies below 4 GiB.
    auto fill = [&](auto* st) {
        using W = decltype(st->ConOut);
        st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st->Hdr.Revision = cfg_.revision;
        st->Hdr.HeaderSize = sizeof(*st);
        st->FirmwareVendor = (W)vendor;
        st->FirmwareRevision = 1;
        st->ConOut = (W)con_out;
        st->RuntimeServices = (W)runtime;
        st->BootServices = (W)boot;
    };
    if (native()) {
        systab_ = alloc_firmware(sizeof(EFI_SYSTEM_TABLE<uint64_t>), EfiRuntimeServicesData);
        fill(at<EFI_SYSTEM_TABLE<uint64_t>>(systab_));
        write_table_rows<uint64_t>();
    } else {
        systab_ = alloc_firmware(sizeof(EFI_SYSTEM_TABLE<uint32_t>), EfiRuntimeServicesData);
        fill(at<EFI_SYSTEM_TABLE<uint32_t>>(systab_));
        write_table_rows<uint32_t>();
    }
}

// Converts the recorded UTF-16 output to UTF-8. Each piece is decoded by itself, so a surrogate
// pair split across two pieces comes out as two replacement characters.
std::string firmware::console_text() const
{
    std::string out;
    // Appends one code point in one to four bytes: 0x20ac becomes e2 82 ac.
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xc0 | cp >> 6);
            out += (char)(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += (char)(0xe0 | cp >> 12);
            out += (char)(0x80 | ((cp >> 6) & 0x3f));
            out += (char)(0x80 | (cp & 0x3f));
        } else {
            out += (char)(0xf0 | cp >> 18);
            out += (char)(0x80 | ((cp >> 12) & 0x3f));
            out += (char)(0x80 | ((cp >> 6) & 0x3f));
            out += (char)(0x80 | (cp & 0x3f));
        }
    };
    for (const std::u16string& piece : console_) {
        for (size_t i = 0; i < piece.size(); i++) {
            uint32_t u = piece[i];
            if (u >= 0xd800 && u <= 0xdbff && i + 1 < piece.size() && piece[i + 1] >= 0xdc00 &&
                piece[i + 1] <= 0xdfff) {
                // Joins the pair: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600. The low half
                // is skipped afterwards.
                put(0x10000 + ((u - 0xd800) << 10) + (piece[i + 1] - 0xdc00));
                i++;
            } else if (u >= 0xd800 && u <= 0xdfff) {
                put(0xfffd);
            } else {
                put(u);
            }
        }
    }
    return out;
}

} // namespace fakefw
