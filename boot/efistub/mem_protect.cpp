// Memory protection of the kernel (see mem_protect.h).
#include "boot/efistub/mem_protect.h"

#include "boot/efistub/console.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_devices.h"
#include "boot/efistub/globals.h"

namespace {

constexpr uint64_t PAGE_MASK = EFI_PAGE_SIZE - 1;

// The fields of a memory-space descriptor the walk needs, from either layout.
struct gcd_view {
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
    uint32_t type;
};

template <class W>
gcd_view view_of(const void* raw)
{
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR<W>* d =
        static_cast<const EFI_GCD_MEMORY_SPACE_DESCRIPTOR<W>*>(raw);
    return {d->BaseAddress, d->Length, d->Attributes, d->GcdMemoryType};
}

// The walk through the DXE services. It moves on from each descriptor to the
// next one's base; a descriptor that does not take it forward (a length of
// 0, or an end that wraps around the address space) ends the walk rather
// than repeating it for ever, and is not changed.
void unprotect_through_dxe(uint64_t start, uint64_t size, uint64_t low, uint64_t high)
{
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR<uint64_t> raw; // the larger layout
    for (uint64_t cursor = start; cursor < start + size;) {
        if (dxe_get_memory_space_descriptor(firmware_dxe_services, cursor, &raw) != EFI_SUCCESS)
            break;
        gcd_view d = firmware_native_64 ? view_of<uint64_t>(&raw) : view_of<uint32_t>(&raw);
        uint64_t next = d.base + d.length;
        if (next <= cursor || next < d.base)
            break;

        if (d.type == EfiGcdMemoryTypeSystemMemory &&
            (d.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            uint64_t from = d.base > low ? d.base : low;
            uint64_t to = next < high ? next : high;
            if (from < to) {
                // Write-back caching becomes the range's only attribute.
                efi_status_t status = dxe_set_memory_space_attributes(
                    firmware_dxe_services, from, to - from, EFI_MEMORY_WB);
                if (status != EFI_SUCCESS) {
                    stub_print(STUB_WARNING
                               "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                               (unsigned long)from, (unsigned long)to, (unsigned long)status);
                    break;
                }
            }
        }
        cursor = next;
    }
}

} // namespace

efi_status_t make_range_executable(uint64_t start, uint64_t size)
{
    uint64_t low = start & ~PAGE_MASK;
    uint64_t high = (start + size + PAGE_MASK) & ~PAGE_MASK;

    if (firmware_memattr) {
        efi_status_t status =
            memattr_clear_attributes(firmware_memattr, low, high - low, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS)
            stub_print(STUB_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
        return status;
    }
    if (!firmware_dxe_services)
        return EFI_SUCCESS;
    unprotect_through_dxe(start, size, low, high);
    return EFI_SUCCESS;
}

void remap_image_protection(uint64_t image_base, uint32_t alloc_size, uint64_t code_size)
{
    void* memattr = nullptr;
    if (bs_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &memattr) != EFI_SUCCESS)
        return;

    uint64_t attributes = 0;
    efi_status_t status = memattr_get_attributes(memattr, image_base, alloc_size, &attributes);
    if (status != EFI_SUCCESS) {
        stub_print(STUB_WARNING
                   "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                   (unsigned long)status);
        return;
    }
    if (memattr_set_attributes(memattr, image_base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
        stub_print(STUB_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }
    if (attributes & EFI_MEMORY_XP) {
        // The whole region is no-execute already: only the code needs changing.
        if (memattr_clear_attributes(memattr, image_base, code_size, EFI_MEMORY_XP) !=
            EFI_SUCCESS)
            stub_print(STUB_WARNING "WARNING: Failed to remap code region executable\n");
    } else {
        if (memattr_set_attributes(memattr, image_base + code_size, alloc_size - code_size,
                                   EFI_MEMORY_XP) != EFI_SUCCESS)
            stub_print(STUB_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}
