// STAND-IN until the UEFI stub's option parser lands: the stub owns
// `soft_reserve_enabled` (its "efi=nosoftreserve" setting); until then the
// weak default of boot/pending/pending.cpp answers. Delete this header and
// that default when the stub provides the real one.
#pragma once

// True unless the stub was told "nosoftreserve": memory marked
// EFI_MEMORY_SP then stays apart. On the boot-protocol roads, where the
// stub's parser never runs, the answer is always true.
bool soft_reserve_enabled();
