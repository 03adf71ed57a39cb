// A fake UEFI firmware for host tests of the stub: a system table in either
// layout, boot and runtime services, a memory arena with pages and pool, a
// handle database with protocols, configuration tables, a variable store and a
// console that records every OutputString call. Never linked into the image.
//
// The stub reaches it exactly as it reaches real firmware, through
// boot/efistub/fwcall.h:
//  - native64: every member is a host function with the Microsoft x64
//    convention, called directly; tables may lie anywhere.
//  - mixed32: every member is a 32-bit token; the stub's calls arrive through
//    thunk_to_firmware32 (defined here) as eight 32-bit slots. Outputs of
//    pointer or UINTN width are written 4 bytes wide and statuses come back
//    with bit 31 as the error bit, as from real 32-bit firmware. Everything the
//    firmware hands out lies below 4 GiB, and the stub's code must run on a
//    stack below 4 GiB (run()) and pass only pointers below 4 GiB: the test
//    executable is linked non-PIE so its own data qualifies.
//
// Memory: the arena is mapped at the addresses the memory map describes
// ("physical" address == host pointer). Free memory is poisoned for
// AddressSanitizer, and a pool block is poisoned past its size, so the stub
// touching memory it does not own is caught.
//
// Invariants, collected by check(): no firmware call after ExitBootServices
// succeeded; only GetMemoryMap and ExitBootServices between a refused and a
// successful ExitBootServices; every allocation of the stub freed unless it is
// a configuration table or was declared handed over; in mixed32, every
// pointer the firmware follows and the caller's stack below 4 GiB.
//
// Extending it: a new protocol defines its services with FAKEFW_SERVICE
// (service.h), builds an instance with make_protocol(), keeps its behaviour in
// a state record (set_state / state) and installs it on a handle. Nothing
// here needs to change for that.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/efistub/efi_types.h"

namespace fakefw {

enum class layout : uint8_t { native64, mixed32 };

// A firmware member the fake implements (service.h).
struct service;

const char* layout_name(layout lay);

// An extra memory-map row outside the arena, with no memory behind it
// (reserved ranges, memory the stub may only allocate by address).
struct extra_region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;
};

struct config {
    layout lay = layout::native64;
    // 0: wherever the host maps it (below 2 GiB for mixed32); else this fixed
    // address.
    uint64_t arena_base = 0;
    uint64_t arena_size = 16ull << 20;
    // Descriptor stride GetMemoryMap reports (real firmware: 48).
    uint32_t desc_size = 48;
    uint32_t revision = 0x00020046; // 2.70
    std::u16string vendor = u"Fake firmware";
    std::vector<extra_region> extra_regions;
};

// The arguments of one call. Readers take them in order: each takes one
// argument natively, and in mixed32 as many 32-bit slots as the 32-bit
// prototype gives it (u64() two, the others one).
class call {
public:
    call(layout lay, const uint64_t* raw, unsigned count);
    uint8_t u8();
    uint32_t u32();
    uint64_t uintn();
    uint64_t ptr();
    uint64_t u64();
    void rewind() { next_ = 0; }
    layout lay() const { return lay_; }
    const std::vector<uint64_t>& raw() const { return raw_; }

private:
    uint64_t take();
    layout lay_;
    std::vector<uint64_t> raw_;
    unsigned next_ = 0;
};

// One call as the firmware received it: natively its arguments, in mixed32
// the eight 32-bit slots. `status` is the 64-bit status the service gave
// (a 32-bit firmware returned it narrowed).
struct call_record {
    std::string service;
    std::vector<uint64_t> args;
    uint64_t status;
};

// A script runs before a service; a status it returns ends the call.
using script_fn = std::function<std::optional<uint64_t>(call&)>;

struct allocation {
    uint64_t addr;
    uint64_t size; // bytes asked for (pages * 4096 for AllocatePages)
    uint64_t pages;
    uint32_t type;
    bool pool;
    bool by_stub; // false: made by the fake or the test (firmware data)
};

// A pool block's bytes when FreePool released it (to check wiping).
struct freed_pool {
    uint64_t addr;
    uint32_t type;
    std::vector<uint8_t> bytes;
};

struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

// RNG protocol behaviour: the answer to each algorithm, and the bytes handed
// out (a running counter pattern, recorded in rng_output()).
struct rng_behaviour {
    uint64_t raw_status = EFI_SUCCESS;
    uint64_t default_status = EFI_SUCCESS;
};

struct rng_request {
    enum kind_t { RAW, DEFAULT, OTHER } algorithm;
    uint64_t length;
};

// One GetMemoryMap answer of a map the test reports instead of the arena's
// (see report_memory_map). The firmware still writes no more than the buffer
// it is given holds; what it claims is the test's choice.
struct map_answer {
    // Descriptors as written, desc_size bytes apart.
    std::vector<uint8_t> descriptors;
    uint64_t desc_size = 48;
    uint32_t version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // Answered instead, with nothing written.
    std::optional<uint64_t> status;
    // The map size written back with a successful answer, instead of the
    // bytes written (broken firmware may claim more than the buffer holds).
    std::optional<uint64_t> reported_size;
    // The key written back instead of the fake's own (ExitBootServices
    // refuses any other).
    std::optional<uint64_t> key;
};
using map_reporter = std::function<map_answer(uint64_t buffer_size)>;

class firmware {
public:
    explicit firmware(const config& cfg = {});
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    layout lay() const { return cfg_.lay; }
    bool native() const { return cfg_.lay == layout::native64; }
    // Width of a pointer or UINTN in this layout.
    unsigned word() const { return native() ? 8 : 4; }
    uint64_t system_table() const { return systab_; }

    // Runs fn as the firmware's caller: in mixed32 on a stack below 4 GiB.
    void run(const std::function<void()>& fn);

    // ---- memory --------------------------------------------------------
    // A block of firmware data (owned by the fake or the test, never checked
    // as a leak), poisoned past its size.
    uint64_t alloc_firmware(uint64_t size, uint32_t type = EfiBootServicesData);
    // Host pointer for len bytes at addr; null, with a violation, when the
    // firmware could not reach them (mixed32: outside memory below 4 GiB it
    // knows).
    uint8_t* host(uint64_t addr, uint64_t len);
    template <class T>
    T* at(uint64_t addr)
    {
        return reinterpret_cast<T*>(host(addr, sizeof(T)));
    }
    // Stores of pointer or UINTN width (8 bytes, or 4 in mixed32).
    void store_word(uint64_t addr, uint64_t value);
    uint64_t load_word(uint64_t addr);
    std::vector<uint8_t> bytes(uint64_t addr, uint64_t len);
    void put_bytes(uint64_t addr, const void* data, uint64_t len);

    const std::vector<allocation>& allocations() const { return allocations_; }
    const std::vector<freed_pool>& freed() const { return freed_; }
    // Declares an allocation of the stub handed to the kernel (not a leak).
    void hand_over(uint64_t addr);
    uint64_t map_key() const { return map_key_; }
    uint64_t map_stride() const { return cfg_.desc_size; }
    uint64_t arena_base() const { return arena_; }
    uint64_t arena_size() const { return cfg_.arena_size; }
    // Every GetMemoryMap call from now on answers what `next` gives for the
    // caller's buffer size (the arena's pages and pool work on as before,
    // and AllocatePages by address still knows only the arena's map).
    void report_memory_map(map_reporter next) { map_reporter_ = std::move(next); }
    const map_reporter& memory_map_reporter() const { return map_reporter_; }

    // ---- calls -----------------------------------------------------------
    const std::vector<call_record>& calls() const { return calls_; }
    std::vector<call_record> calls(const std::string& service) const;
    size_t count(const std::string& service) const;
    void script(const std::string& service, script_fn fn);
    // The nth call of the service from now on (1: the next) answers status.
    void fail(const std::string& service, uint64_t status, int nth = 1);
    bool boot_services_exited() const { return exited_; }

    // ---- handles and protocols --------------------------------------------
    uint64_t new_handle();
    void install_protocol(uint64_t handle, const efi_guid_t& guid, uint64_t interface);
    // The interface of guid on handle, 0 when none.
    uint64_t protocol_of(uint64_t handle, const efi_guid_t& guid) const;
    void set_device_path(uint64_t handle, const std::vector<uint8_t>& path);

    // An instance of protocol template P in firmware memory, in the layout in
    // force; fill(record, entry) sets its members, entry(service) giving a
    // member's value (a host entry, or a token in mixed32).
    template <template <class> class P, class Fill>
    uint64_t make_protocol(Fill fill);

    void set_state(uint64_t interface, std::shared_ptr<void> state);
    template <class S>
    S* state(uint64_t interface)
    {
        auto it = states_.find(interface);
        return it == states_.end() ? nullptr : static_cast<S*>(it->second.get());
    }

    // ---- configuration tables ----------------------------------------------
    void install_table(const efi_guid_t& guid, uint64_t table);
    uint64_t table(const efi_guid_t& guid) const;
    uint64_t table_count() const;

    // ---- variables -----------------------------------------------------------
    void set_variable(const std::u16string& name, const efi_guid_t& vendor, uint32_t attributes,
                      const std::vector<uint8_t>& data);
    std::optional<variable> variable_of(const std::u16string& name, const efi_guid_t& vendor) const;
    void fail_get_variable(const std::u16string& name, const efi_guid_t& vendor, uint64_t status);
    void fail_set_variable(const std::u16string& name, const efi_guid_t& vendor, uint64_t status);

    // ---- console ---------------------------------------------------------------
    // One entry per OutputString call.
    const std::vector<std::u16string>& console() const { return console_; }
    // All of it as UTF-8 (unpaired surrogates as U+FFFD).
    std::string console_text() const;

    // ---- protocols of the stub's first steps ------------------------------------
    // A handle with an EFI_LOADED_IMAGE_PROTOCOL whose LoadOptions hold a copy
    // of `options` (poisoned past its end), or are null with `null_options`.
    uint64_t add_loaded_image(const std::vector<uint8_t>& options, bool null_options = false);
    // A handle with an EFI_RNG_PROTOCOL.
    uint64_t add_rng(const rng_behaviour& behaviour = {});
    const std::vector<uint8_t>& rng_output() const { return rng_output_; }
    const std::vector<rng_request>& rng_requests() const { return rng_requests_; }

    // ---- invariants ---------------------------------------------------------------
    // Violations so far plus the stub's allocations still held; empty when
    // every invariant holds.
    std::vector<std::string> check() const;
    void violation(const std::string& what);
    // Hands over and forgets the violations so far (for tests of the fake's
    // own checks).
    std::vector<std::string> take_violations();

    // ---- for the services (service.h) ---------------------------------------------
    struct handle_record {
        uint64_t handle;
        std::vector<std::pair<efi_guid_t, uint64_t>> protocols;
        std::vector<uint8_t> device_path;
    };
    struct variable_key {
        std::u16string name;
        std::vector<uint8_t> vendor;
        bool operator<(const variable_key& o) const
        {
            return name != o.name ? name < o.name : vendor < o.vendor;
        }
    };
    struct variable_slot {
        std::optional<variable> value;
        uint64_t get_failure = EFI_SUCCESS;
        uint64_t set_failure = EFI_SUCCESS;
    };
    uint64_t dispatch(const service& s, call& c);
    // Page and pool allocation as the services give them; 0 on failure.
    uint64_t allocate_pages(uint32_t alloc_type, uint32_t memory_type, uint64_t pages,
                            uint64_t address, bool by_stub);
    bool free_pages(uint64_t addr, uint64_t pages);
    uint64_t allocate_pool(uint32_t type, uint64_t size, bool by_stub);
    bool free_pool(uint64_t addr);
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
    std::vector<handle_record>& handles() { return handles_; }
    std::map<variable_key, variable_slot>& variables() { return variables_; }
    std::u16string read_string16(uint64_t addr);
    void note_console(const std::u16string& text) { console_.push_back(text); }
    // Records a GetRNG request; the bytes handed out for it (length 0 when
    // it failed).
    std::vector<uint8_t> rng_bytes(rng_request request, uint64_t length);
    bool exit_boot_services(uint64_t key);
    uint64_t entry_of(const service& s) const;

private:
    struct region {
        uint64_t start;
        uint64_t pages;
        uint32_t type;
        uint64_t attribute;
        bool backed;
    };
    void build_tables();
    void poison(uint64_t addr, uint64_t len);
    void unpoison(uint64_t addr, uint64_t len);
    bool reachable(uint64_t addr, uint64_t len) const;
    uint64_t take_region(size_t index, uint64_t start, uint64_t pages, uint32_t type);
    void release_region(uint64_t start, uint64_t pages);
    template <class W>
    void write_table_rows();

    config cfg_;
    uint64_t arena_ = 0;
    uint64_t stack_ = 0; // mixed32 stack
    uint64_t systab_ = 0;
    uint64_t tables_ = 0; // configuration-table rows
    std::vector<std::pair<efi_guid_t, uint64_t>> config_tables_;
    std::vector<region> regions_;
    std::vector<allocation> allocations_;
    std::vector<freed_pool> freed_;
    std::vector<uint64_t> handed_over_;
    uint64_t map_key_ = 1;
    map_reporter map_reporter_;
    std::vector<call_record> calls_;
    std::map<std::string, std::vector<script_fn>> scripts_;
    std::vector<handle_record> handles_;
    std::map<uint64_t, std::shared_ptr<void>> states_;
    std::map<variable_key, variable_slot> variables_;
    std::vector<std::u16string> console_;
    std::vector<uint8_t> rng_output_;
    std::vector<rng_request> rng_requests_;
    uint8_t rng_counter_ = 0;
    std::vector<std::string> violations_;
    bool exited_ = false;
    bool exit_refused_ = false;
    const char* current_service_ = nullptr;
};

// The firmware instance the services act on (exactly one exists at a time).
firmware& active();

// A GUID in its usual text form: {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}.
std::string guid_text(const efi_guid_t& guid);

template <template <class> class P, class Fill>
uint64_t firmware::make_protocol(Fill fill)
{
    if (native()) {
        uint64_t addr = alloc_firmware(sizeof(P<uint64_t>));
        fill(*at<P<uint64_t>>(addr), [this](const service& s) { return (uint64_t)entry_of(s); });
        return addr;
    }
    uint64_t addr = alloc_firmware(sizeof(P<uint32_t>));
    fill(*at<P<uint32_t>>(addr), [this](const service& s) { return (uint32_t)entry_of(s); });
    return addr;
}

} // namespace fakefw
