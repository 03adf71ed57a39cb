// Firmware randomness and the random-seed table (see random.h).
#include "boot/efistub/random.h"

#include "boot/efistub/config_table.h"
#include "boot/efistub/console.h"
#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/fwcall.h"
#include "boot/efistub/secureboot.h"
#include "boot/efistub/tables.h"
#include "boot/extract/string.h"

namespace {

constexpr char16_t RANDOM_SEED_VARIABLE[] = u"RandomSeed";

// Zeroes secret bytes. The barrier keeps the stores even though the memory
// is about to be given back.
void wipe(void* p, uint64_t size)
{
    boot_memset(p, 0, size);
    asm volatile("" : : "r"(p) : "memory");
}

// Sizes add up saturating: a sum that does not fit asks for the largest size,
// which no firmware grants, rather than for a wrapped small one.
uint64_t add_saturating(uint64_t a, uint64_t b)
{
    return a + b < a ? ~0ull : a + b;
}

} // namespace

efi_status_t get_rng_bytes(uint64_t size, uint8_t* out)
{
    void* rng = nullptr;
    efi_status_t status = bs_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    if (status != EFI_SUCCESS)
        return status;
    return rng_get_rng(rng, nullptr, size, out);
}

efi_status_t install_seed_table()
{
    void* rng = nullptr;
    efi_status_t status = bs_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    uint64_t rng_size = status == EFI_SUCCESS ? RANDOM_SEED_RNG_BYTES : 0;

    // Only the size the firmware writes back matters (0 when absent).
    uint64_t variable_size = 0;
    get_firmware_variable(RANDOM_SEED_VARIABLE, &KAVRO_EFI_RANDOM_SEED_TABLE_GUID, nullptr,
                          &variable_size, nullptr);
    if (rng_size == 0 && variable_size == 0)
        return status;

    uint64_t total = add_saturating(rng_size, variable_size);
    kavro_efi_random_seed* previous =
        static_cast<kavro_efi_random_seed*>(find_config_table(KAVRO_EFI_RANDOM_SEED_TABLE_GUID));
    uint32_t previous_size = 0;
    if (previous && previous->size <= RANDOM_SEED_MERGE_MAX) {
        previous_size = previous->size;
        total = add_saturating(total, previous_size);
    }

    uint64_t alloc_size = add_saturating(sizeof(kavro_efi_random_seed), total);
    kavro_efi_random_seed* seed = nullptr;
    efi_status_t alloc_status =
        bs_allocate_pool(EfiACPIReclaimMemory, alloc_size, reinterpret_cast<void**>(&seed));
    if (alloc_status != EFI_SUCCESS) {
        stub_print(STUB_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        status = alloc_status;
    } else {
        uint64_t offset = 0;
        if (rng_size) {
            efi_status_t rng_status =
                rng_get_rng(rng, &EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_RNG_BYTES, seed->bits);
            if (rng_status == EFI_UNSUPPORTED)
                rng_status = rng_get_rng(rng, nullptr, RANDOM_SEED_RNG_BYTES, seed->bits);
            if (rng_status == EFI_SUCCESS)
                offset = RANDOM_SEED_RNG_BYTES;
            else
                status = rng_status;
        }

        if (variable_size) {
            uint64_t size = variable_size;
            efi_status_t var_status =
                get_firmware_variable(RANDOM_SEED_VARIABLE, &KAVRO_EFI_RANDOM_SEED_TABLE_GUID,
                                      nullptr, &size, seed->bits + offset);
            // The variable's bytes count only once it is gone from the store.
            if (var_status == EFI_SUCCESS)
                var_status = rt_set_variable(RANDOM_SEED_VARIABLE,
                                             &KAVRO_EFI_RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
            if (var_status == EFI_SUCCESS) {
                offset += variable_size;
            } else {
                wipe(seed->bits + offset, variable_size);
                status = var_status;
            }
        }

        // An earlier seed alone does not make a new table.
        if (offset != 0) {
            if (previous_size) {
                boot_memcpy(seed->bits + offset, previous->bits, previous_size);
                offset += previous_size;
            }
            seed->size = (uint32_t)offset;
            efi_status_t install_status =
                bs_install_configuration_table(&KAVRO_EFI_RANDOM_SEED_TABLE_GUID, seed);
            if (install_status == EFI_SUCCESS) {
                // The firmware's row now points at the new table.
                if (previous_size) {
                    wipe(previous->bits, previous_size);
                    bs_free_pool(previous);
                }
                return EFI_SUCCESS;
            }
            status = install_status;
        }

        wipe(seed, alloc_size);
        bs_free_pool(seed);
        stub_print(STUB_WARNING
                   "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    }

    if (previous)
        stub_print(STUB_WARNING "WARNING: Retaining bootloader-supplied seed only");
    return status;
}
