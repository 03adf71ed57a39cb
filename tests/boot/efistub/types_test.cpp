// The GUIDs in their usual text form. (Offsets of the
// firmware records are pinned at compile time in the headers.)
#include <gtest/gtest.h>

#include "boot/efistub/efi_protocols.h"
#include "boot/efistub/efi_types.h"
#include "boot/efistub/tables.h"
#include "standins/fakefw/fakefw.h"

namespace {

// Pins the identifier constants by value, using a table walk and raw byte comparisons. Each table
// row holds the address of a GUID constant and the text it must print as, and the first test runs
// the rows through the fake firmware's formatter. That test then checks one GUID byte by byte
// without the formatter, and the second test does the same for the table signatures. Nothing here
// keeps state, so the tests can run in any order.
struct guid_case {
    const char* name;
    const efi_guid_t* guid;
    const char* text;
};

// A new GUID needs only a row here. The text must match the formatter's output exactly, with
// braces and lower-case hex digits; the name serves only to label a failure.
const guid_case guid_cases[] = {
    {"LOADED_IMAGE", &EFI_LOADED_IMAGE_PROTOCOL_GUID, "{5b1b31a1-9562-11d2-8e3f-00a0c969723b}"},
    {"GLOBAL_VARIABLE", &EFI_GLOBAL_VARIABLE, "{8be4df61-93ca-11d2-aa0d-00e098032b8c}"},
    {"RNG", &EFI_RNG_PROTOCOL_GUID, "{3152bca5-eade-433d-862e-c01cdc291f44}"},
    {"RNG_RAW", &EFI_RNG_ALGORITHM_RAW, "{e43176d7-b6e8-4827-b784-7ffdc4b68561}"},
    {"GOP", &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "{9042a9de-23dc-4a38-96fb-7aded080516a}"},
    {"CONSOLE_OUT", &EFI_CONSOLE_OUT_DEVICE_GUID, "{d3b36f2c-d551-11d4-9a46-0090273fc14d}"},
    {"UGA", &EFI_UGA_DRAW_PROTOCOL_GUID, "{982c298b-f4fa-41cb-b838-77aa688fb839}"},
    {"PCI_IO", &EFI_PCI_IO_PROTOCOL_GUID, "{4cf5b200-68b8-4ca5-9eec-b23e3f50029a}"},
    {"LOAD_FILE2", &EFI_LOAD_FILE2_PROTOCOL_GUID, "{4006c0c1-fcb3-403e-996d-4a6c8724e06d}"},
    {"PATH_FROM_TEXT", &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
     "{05c99a21-c70f-4ad2-8a5f-35df3343f51e}"},
    {"SIMPLE_FS", &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "{964e5b22-6459-11d2-8e39-00a0c969723b}"},
    {"FILE_INFO", &EFI_FILE_INFO_ID, "{09576e92-6d3f-11d2-8e39-00a0c969723b}"},
    {"TCG2", &EFI_TCG2_PROTOCOL_GUID, "{607f766c-7455-42be-930b-e4d76db2720f}"},
    {"TCG2_FINAL_EVENTS", &EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
     "{1e2ed096-30e2-4254-bd89-863bbef82325}"},
    {"MEMORY_ATTRIBUTE", &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID,
     "{f4560cf6-40ec-4b4a-a192-bf1d57d0b189}"},
    {"DXE_SERVICES", &DXE_SERVICES_TABLE_GUID, "{05ad34ba-6f02-4214-952e-4da0398e2bb9}"},
    {"APPLE_PROPERTIES", &APPLE_DEVICE_PROPERTIES_PROTOCOL_GUID,
     "{91bd12fe-f6c3-44fb-a5b7-5122ab303ae0}"},
    {"MEMORY_ACCEPTANCE", &MEMORY_ACCEPTANCE_PROTOCOL_GUID, "{c5a010fe-38a7-4531-8a4a-0500d2fd1649}"},
    {"MOK_SB_STATE", &MOK_SB_STATE_VENDOR_GUID, "{605dab50-e046-4300-abb6-3dd810dd8b23}"},
    {"BOOT_MEMORY_MAP", &BOOT_MEMORY_MAP_TABLE_GUID, "{800f683f-d08b-423a-a293-965c3c6fe2b4}"},
    {"INITRD_MEDIA", &KAVRO_EFI_INITRD_MEDIA_GUID, "{5568e427-68fc-4f3d-ac74-ca555231cc68}"},
    {"RANDOM_SEED", &KAVRO_EFI_RANDOM_SEED_TABLE_GUID, "{1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b}"},
    {"TPM_EVENT_LOG", &TPM_EVENT_LOG_TABLE_GUID, "{b7799cb0-eca2-4943-9667-1fae07b747fa}"},
};

TEST(efi_types, guids_read_as_their_text_form)
{
    // EXPECT rather than ASSERT lets one run report every row that differs.
    for (const guid_case& c : guid_cases)
        EXPECT_EQ(fakefw::guid_text(*c.guid), c.text) << c.name;
    // Byte order in memory: Data1-3 little-endian, Data4 as written.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID);
    // In 5b1b31a1-9562-11d2 the first field is stored as a1 31 1b 5b, the next two as 62 95 and d2
    // 11, while 8e3f-00a0c969723b keeps its order. A formatter and a constant that swapped bytes
    // the same way would still agree on the text, but not here.
    const uint8_t expected[16] = {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
                                  0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};
    EXPECT_EQ(0, memcmp(b, expected, 16));
}

TEST(efi_types, signatures_spell_their_names)
{
    // Eight bytes are compared, so the literal's terminating zero is left out. The first letter
    // has to sit at the lowest address.
    EXPECT_EQ(0, memcmp(&EFI_SYSTEM_TABLE_SIGNATURE, "IBI SYST", 8));
    EXPECT_EQ(0, memcmp(&EFI_BOOT_SERVICES_SIGNATURE, "BOOTSERV", 8));
    EXPECT_EQ(0, memcmp(&EFI_RUNTIME_SERVICES_SIGNATURE, "RUNTSERV", 8));
    EXPECT_EQ(0, memcmp(&DXE_SERVICES_SIGNATURE, "DXE_SERV", 8));
}

} // namespace
