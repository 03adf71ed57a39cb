// The firmware's TPM event log handed to the kernel proper (see tpm.h).
// Every pointer and size here comes from the firmware; each is bounded
// before it drives a copy.
#include "boot/efistub/config_table.h"
#include "boot/efistub/console.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/fwcall_media.h"
#include "boot/efistub/tables.h"
#include "boot/efistub/tpm.h"
#include "boot/extract/string.h"

namespace {

// Fifteen characters and the terminating zero fill the 16 bytes, so the comparison below covers
// the zero too.
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

// Copies the value out bytewise because log entries are packed: after digests of varying length a
// field can fall on any address, and a direct load through a cast pointer would assume alignment.
template <class T>
T read_at(const uint8_t* p)
{
    T value;
    boot_memcpy(&value, p, sizeof value);
    return value;
}

} // namespace

// An entry carries algorithm ids but no digest lengths, so the lengths come from the rows in the
// Spec ID event at the head of the log. With SHA-1 and SHA-256 digests the walk skips 2 + 20 + 2 +
// 32 = 56 bytes after the entry's head, then reads the event size there.
uint32_t tcg2_event_size(const void* entry, const void* first)
{
    const uint8_t* head = static_cast<const uint8_t*>(entry);
    const uint8_t* log = static_cast<const uint8_t*>(first);

    // The log opens with the TCG Spec ID entry in the 1.2 format.
    if (read_at<uint32_t>(log + offsetof(tcg_pcr_event, pcr_idx)) != 0 ||
        read_at<uint32_t>(log + offsetof(tcg_pcr_event, event_type)) != EV_NO_ACTION)
        return 0;
    static const uint8_t zero_digest[20] = {};
    if (boot_memcmp(log + offsetof(tcg_pcr_event, digest), zero_digest, sizeof zero_digest))
        return 0;
    uint32_t spec_id_size = read_at<uint32_t>(log + offsetof(tcg_pcr_event, event_size));
    const uint8_t* spec_id = log + offsetof(tcg_pcr_event, event);
    // The size test comes first: a shorter event would not hold the signature and num_algs that
    // are read next.
    if (spec_id_size < offsetof(tcg_efi_specid_event_head, digest_sizes) ||
        boot_memcmp(spec_id, SPEC_ID_SIGNATURE, sizeof SPEC_ID_SIGNATURE))
        return 0;
    uint32_t num_algs = read_at<uint32_t>(spec_id + offsetof(tcg_efi_specid_event_head, num_algs));
    uint32_t count = read_at<uint32_t>(head + offsetof(tcg_pcr_event2_head, count));
    // The algorithm rows must lie inside the TCG Spec ID event.
    uint64_t rows_end = offsetof(tcg_efi_specid_event_head, digest_sizes) +
                        (uint64_t)num_algs * sizeof(tcg_efi_specid_event_algs);
    // The entry must carry as many digests as the log declares algorithms. rows_end is computed in
    // 64 bits, so a huge num_algs cannot wrap to a small value and pass.
    if (num_algs == 0 || num_algs != count || rows_end > spec_id_size)
        return 0;
    const uint8_t* rows = spec_id + offsetof(tcg_efi_specid_event_head, digest_sizes);

    const uint8_t* p = head + sizeof(tcg_pcr_event2_head);
    for (uint32_t i = 0; i < count; i++) {
        uint16_t alg = read_at<uint16_t>(p);
        uint32_t j = 0;
        // Matched by id, so an entry may list its digests in another order than the rows.
        for (; j < num_algs; j++)
            if (read_at<uint16_t>(rows + j * sizeof(tcg_efi_specid_event_algs)) == alg)
                break;
        // Without a known digest length, nothing after this digest can be located.
        if (j == num_algs)
            return 0;
        p += sizeof(uint16_t) +
             read_at<uint16_t>(rows + j * sizeof(tcg_efi_specid_event_algs) +
                               offsetof(tcg_efi_specid_event_algs, digest_size));
    }
    uint32_t event_size = read_at<uint32_t>(p);
    // Empty event data is accepted as long as the event type is not zero as well.
    if (event_size == 0 && read_at<uint32_t>(head + offsetof(tcg_pcr_event2_head, event_type)) == 0)
        return 0;
    // Summed in 64 bits: an event_size near 0xffffffff would otherwise wrap to a small, plausible
    // length. Too large a sum becomes 0, which callers take as unparsable.
    uint64_t size = (uint64_t)(p - head) + sizeof(uint32_t) + event_size;
    return size > 0xffffffffu ? 0 : (uint32_t)size;
}

void save_tpm_event_log()
{
    void* tcg2 = nullptr;
    if (bs_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &tcg2) != EFI_SUCCESS || !tcg2)
        return;

    uint64_t location = 0, last = 0;
    uint8_t truncated = 0;
    uint8_t version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    efi_status_t status = tcg2_get_event_log(tcg2, version, &location, &last, &truncated);
    if (status != EFI_SUCCESS || location == 0) {
        // Cleared so that nothing the first call stored can pass for the answer of the second.
        location = last = 0;
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2_get_event_log(tcg2, version, &location, &last, &truncated);
        if (status != EFI_SUCCESS || location == 0)
            return;
    }

    const uint8_t* log = static_cast<const uint8_t*>(efi_pointer(location));
    uint64_t log_size = 0;
    // The firmware gives the start of the last entry, not the end of the log, so that entry's own
    // length is added. A log at 0x1000 with its last entry at 0x1400 and 0x60 bytes long gives
    // 0x460. When last is 0 the size stays 0 and a table without log bytes is installed.
    if (last) {
        // A last entry before the log's start describes no log.
        if (last < location)
            return;
        const uint8_t* last_entry = static_cast<const uint8_t*>(efi_pointer(last));
        // A crypto-agile last entry that cannot be parsed counts as 0 bytes, so the copy ends just
        // before it.
        uint64_t last_size =
            version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                ? sizeof(tcg_pcr_event) +
                      (uint64_t)read_at<uint32_t>(last_entry + offsetof(tcg_pcr_event, event_size))
                : tcg2_event_size(last_entry, log);
        log_size = (last - location) + last_size;
        // The record's size field is 32 bits wide.
        if (log_size < last_size || log_size > 0xffffffffull - sizeof(kavro_efi_tpm_eventlog))
            return;
    }

    void* block = nullptr;
    if (bs_allocate_pool(EfiLoaderData, sizeof(kavro_efi_tpm_eventlog) + log_size, &block) !=
        EFI_SUCCESS) {
        stub_print(STUB_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    uint32_t final_size = 0;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        const efi_tcg2_final_events_table* final_events =
            static_cast<const efi_tcg2_final_events_table*>(
                find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        if (final_events && final_events->nr_events) {
            int32_t n = (int32_t)final_events->nr_events;
            // final_size is both the running total and the offset of the next entry, so the walk
            // cannot step over an entry of unknown length.
            for (; n > 0; n--) {
                uint32_t size = tcg2_event_size(final_events->events + final_size, log);
                // An entry that cannot be parsed adds nothing, nor does
                // any entry after it.
                if (size == 0)
                    break;
                final_size += size;
            }
        }
    }

    kavro_efi_tpm_eventlog* table = static_cast<kavro_efi_tpm_eventlog*>(block);
    boot_memset(table, 0, sizeof(kavro_efi_tpm_eventlog) + log_size);
    table->size = (uint32_t)log_size;
    table->final_events_preboot_size = final_size;
    table->version = version;
    boot_memcpy(table->log, log, log_size);

    // On success the firmware's table list points at this block, so it must stay allocated; it is
    // freed only when the installation fails.
    if (bs_install_configuration_table(&TPM_EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS)
        bs_free_pool(table);
}
