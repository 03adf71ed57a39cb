# SEV guest support: detection and the encryption bit, the GHCB protocol, the
# SNP CPUID table with the hypervisor CPUID paths, the #VC handlers, SNP page
# state, and the 32-bit routines of the 32-bit entry.
set(COCO_SEV_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sev_detect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ghcb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpuid_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/snp.cpp)
set(COCO_SEV_SOURCES ${COCO_SEV_SOURCES}
    CACHE INTERNAL "SEV guest sources, for targets that compile them themselves (fuzzers)")

# The assembly takes its constants from the C++ ones: sev_asm_constants.cpp
# becomes boot/coco/sev_asm.h in the build tree.
kimg_asm_constants(coco_sev_asm_h SOURCE ${CMAKE_CURRENT_LIST_DIR}/sev_asm_constants.cpp
    HEADER boot/coco/sev_asm.h)

set(COCO_SEV_ASM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sev_32.S
    ${CMAKE_CURRENT_LIST_DIR}/c_bit_position.S)

kimg_objects(coco_sev_image image ${COCO_SEV_SOURCES} ${COCO_SEV_ASM_SOURCES})
kimg_use_asm_constants(coco_sev_image coco_sev_asm_h)
kimg_image_objects(coco_sev_image)

# Host library. The instruction seams stay open: tests link the fake
# processor and the simulated hypervisor (standins/sev_hv) behind them, and
# their own recording fakes of the page-attribute changers. The dual-mode
# routine comes along with its instruction macros calling shims.
add_library(coco_sev_host STATIC ${COCO_SEV_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/c_bit_position.S)
kimg_use_model(coco_sev_host host)
kimg_use_asm_constants(coco_sev_host coco_sev_asm_h)
target_compile_definitions(coco_sev_host PRIVATE $<$<COMPILE_LANGUAGE:ASM>:COCO_INSN_CALLS>)
target_link_libraries(coco_sev_host PUBLIC coco_insn_host extract_cmdline_host placement_kaslr_host phys_fake)
