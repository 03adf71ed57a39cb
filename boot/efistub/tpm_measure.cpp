// Tagged-event measurements through the TCG2 protocol (see tpm.h). Kept apart
// from the event-log copy so that each links on its own.
#include "boot/efistub/console.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_media.h"
#include "boot/efistub/tpm.h"
#include "boot/extract/string.h"

// Measures a caller's buffer into the TPM as a tagged event. The event number picks a table row,
// the row's PCR, id and text fill a TCG2 event built in pool memory, and one firmware call hashes
// the buffer and logs that event. The number indexes the table directly, so callers must pass 0 or
// 1. Row sizes count the closing NUL: "Kavro initrd" is 12 characters, hence 13.
const tpm_event_descriptor tpm_event_descriptors[2] = {
    {9, 0x8f3b22ec, 13, "Kavro initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

efi_status_t tpm_log_tagged_event(uint64_t data, uint64_t size, uint32_t event)
{
    void* tcg2 = nullptr;
    bs_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2);
    // The pointer, not the call's status, decides; without the protocol the routine returns before
    // the warning below.
    if (!tcg2)
        return EFI_UNSUPPORTED;

    const tpm_event_descriptor& row = tpm_event_descriptors[event];
    uint32_t event_size = TPM_TAGGED_EVENT_HEADER + row.data_size;
    void* block = nullptr;
    efi_status_t status = bs_allocate_pool(EfiLoaderData, event_size, &block);
    if (status == EFI_SUCCESS) {
        EFI_TCG2_EVENT* e = static_cast<EFI_TCG2_EVENT*>(block);
        e->Size = event_size;
        e->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
        e->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        e->Header.PCRIndex = row.pcr_index;
        e->Header.EventType = EV_EVENT_TAG;
        tcg_tagged_event* tagged = reinterpret_cast<tcg_tagged_event*>(e->Event);
        tagged->tagged_event_id = row.event_id;
        tagged->tagged_event_data_size = row.data_size;
        boot_memcpy(tagged->tagged_event_data, row.data, row.data_size);
        status = tcg2_hash_log_extend_event(tcg2, 0, data, size, e);
        // The event is only needed during the call, so it is freed on success and failure alike.
        bs_free_pool(block);
    }
    if (status != EFI_SUCCESS)
        stub_print(STUB_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n",
                   (int)event, status);
    return status;
}
