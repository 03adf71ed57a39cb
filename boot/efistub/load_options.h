// The kernel command line of the PE road: the loaded image's LoadOptions
// (UTF-16 text of LoadOptionsSize bytes) turned into NUL-terminated UTF-8.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility push(hidden)
#endif

// The command line, at most 2047 bytes before its NUL.
constexpr uint32_t STUB_CMDLINE_MAX = 2047;

// Converts the load options of `loaded_image` (an EFI_LOADED_IMAGE_PROTOCOL)
// into a new EfiLoaderData pool buffer, handed to the kernel and never freed;
// *out_size receives its size (the text and its NUL). The raw options are
// measured first. The text ends at a 0 unit or a line feed; longer than 2047
// bytes, it is cut at its last unquoted white space before the limit, with an
// error message. Null when the buffer cannot be allocated (nothing printed).
char* load_options_to_cmdline(const void* loaded_image, uint32_t* out_size);

// When *options (of *size bytes) is a whole EFI_LOAD_OPTION record rather
// than its optional data, as some firmware passes: replaces both by those of
// its OptionalData (a null pointer when that is empty) and warns, each
// warning once per boot. Anything else is left unchanged.
void unwrap_load_option(const void** options, uint32_t* size);

// Whether each of unwrap_load_option's two warnings was printed in this boot
// (bss: false on every road until then).
struct load_option_warning_flags {
    bool descriptor;
    bool workaround;
};
extern load_option_warning_flags load_option_warnings;

#if defined(BOOT_FREESTANDING)
#pragma GCC visibility pop
#endif
