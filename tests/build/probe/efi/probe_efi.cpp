#include "probe/efi_marker.h"

extern "C" const char probe_efi_marker[] = PROBE_EFI_MARKER;

// Returning the marker's address keeps it in the image.
extern "C" unsigned long long efi_main(void *, void *)
{
    return reinterpret_cast<unsigned long long>(probe_efi_marker);
}
