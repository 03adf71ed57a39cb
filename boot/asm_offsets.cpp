// Offsets of C++ records that assembly reads, taken from the records
// themselves, and the few constants assembly needs in a form the C++ derives.
// This file is only ever compiled to assembly text: each ASM_CONSTANT leaves a
// marker line there, and the build turns the markers into the #defines of the
// generated boot/asm_offsets.h (cmake/AsmConstants.cmake). Nothing of it is
// linked anywhere.
#include <stddef.h>

#include "boot/asm_constant.h"
#include "boot/boot_params.h"
#include "boot/efistub/globals.h"
#include "boot/kernel_layout.h"
#include "boot/placement/pt_regs.h"
#include "boot/setup/bios.h"

extern "C" void asm_offsets()
{
    // Boot-page fields read by the 32- and 64-bit entries.
    ASM_CONSTANT(BP_SCRATCH, offsetof(boot_params, scratch));
    ASM_CONSTANT(BP_KERNEL_ALIGNMENT, offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment));
    ASM_CONSTANT(BP_INIT_SIZE, offsetof(boot_params, hdr) + offsetof(setup_header, init_size));
    // The header's min_alignment: log2 of the placement alignment.
    ASM_CONSTANT(PLACEMENT_ALIGN_SHIFT, PLACEMENT_ALIGN_SHIFT);
    // The exception entries' register frame: where the error code sits.
    ASM_CONSTANT(PT_REGS_ORIG_AX, offsetof(pt_regs, orig_ax));
    // The setup's BIOS-call register image, and the caller's ECX (the output
    // block) within a PUSHAD image of the same layout.
    ASM_CONSTANT(RM_BIOS_REGS_SIZE, sizeof(rm_bios_regs));
    ASM_CONSTANT(RM_BIOS_REGS_ECX, offsetof(rm_bios_regs, ecx));
    // What the UEFI stub's 32-bit entries save from 32-bit firmware, read
    // back by the mixed-mode long entry and the firmware thunk.
    ASM_CONSTANT(FW32_GDTR, offsetof(firmware32_context_record, gdtr));
    ASM_CONSTANT(FW32_IDTR, offsetof(firmware32_context_record, idtr));
    ASM_CONSTANT(FW32_CS, offsetof(firmware32_context_record, cs));
    ASM_CONSTANT(FW32_DS, offsetof(firmware32_context_record, ds));
    ASM_CONSTANT(FW32_IMAGE_HANDLE, offsetof(firmware32_context_record, image_handle));
    ASM_CONSTANT(FW32_SYSTEM_TABLE, offsetof(firmware32_context_record, system_table));
    ASM_CONSTANT(FW32_BOOT_PARAMS, offsetof(firmware32_context_record, boot_params));
}
