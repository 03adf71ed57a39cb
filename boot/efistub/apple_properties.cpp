// The device-properties blob as a setup_data node (see device_info.h).
#include "boot/efistub/device_info.h"

#include "boot/efistub/console.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_devices.h"

void attach_apple_properties(boot_params* bp)
{
    void* p = nullptr;
    if (bs_locate_protocol(&APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID, nullptr, &p) != EFI_SUCCESS ||
        !p)
        return;
    if (efi_field<apple_properties_protocol>(p, EFI_FIELD(version)) !=
        APPLE_PROPERTIES_PROTOCOL_VERSION) {
        stub_print(STUB_ERR "ERROR: Unsupported properties proto version\n");
        return;
    }
    uint32_t size = 0;
    apple_properties_read_all(p, nullptr, &size);
    if (!size)
        return;
    // Bounded: firmware whose blob grows on every read, or that reports a
    // size the node cannot hold, gets no node rather than a stub that hangs
    // or overruns.
    setup_data* node = nullptr;
    efi_status_t status = EFI_BUFFER_TOO_SMALL;
    uint32_t allocated = 0;
    for (unsigned reads = 0; reads < APPLE_PROPERTIES_MAX_READS; reads++) {
        if (size > UINT32_MAX - sizeof(setup_data))
            return;
        allocated = size;
        void* block = nullptr;
        if (bs_allocate_pool(EfiLoaderData, size + sizeof(setup_data), &block) != EFI_SUCCESS) {
            stub_print(STUB_ERR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        node = static_cast<setup_data*>(block);
        status = apple_properties_read_all(p, node + 1, &size);
        if (status != EFI_BUFFER_TOO_SMALL)
            break;
        bs_free_pool(node);
        node = nullptr;
    }
    // The node's length is the size written back: one past the data area
    // would have the kernel read beyond the node.
    if (status != EFI_SUCCESS || size > allocated) {
        if (node)
            bs_free_pool(node);
        return;
    }
    node->next = 0;
    node->type = SETUP_DATA_APPLE_PROPERTIES;
    node->len = size;
    append_setup_data(bp, node);
}
