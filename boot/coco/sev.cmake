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
# is compiled to assembly and its markers become boot/coco/sev_asm.h in the
# build tree.
set(COCO_SEV_ASM_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(COCO_SEV_ASM_H ${COCO_SEV_ASM_DIR}/boot/coco/sev_asm.h)
add_custom_command(OUTPUT ${COCO_SEV_ASM_H}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${COCO_SEV_ASM_DIR}/boot/coco
    COMMAND ${CMAKE_CXX_COMPILER} -std=gnu++20 -O2 -S -ffreestanding -DBOOT_FREESTANDING=1
            -I${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR}/sev_asm_constants.cpp
            -o ${CMAKE_CURRENT_BINARY_DIR}/sev_asm_constants.s
    COMMAND ${KIMG_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/asm_constants.py
            ${CMAKE_CURRENT_BINARY_DIR}/sev_asm_constants.s ${COCO_SEV_ASM_H}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sev_asm_constants.cpp ${CMAKE_CURRENT_LIST_DIR}/sev.h
            ${CMAKE_CURRENT_LIST_DIR}/ghcb.h ${PROJECT_SOURCE_DIR}/cmake/asm_constants.py
    COMMENT "Generating the SEV assembly constants"
    VERBATIM)
add_custom_target(coco_sev_asm_h DEPENDS ${COCO_SEV_ASM_H})
set(COCO_SEV_ASM_DIR ${COCO_SEV_ASM_DIR} CACHE INTERNAL "include directory of sev_asm.h")

set(COCO_SEV_ASM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sev_32.S
    ${CMAKE_CURRENT_LIST_DIR}/c_bit_position.S)

kimg_objects(coco_sev_image image ${COCO_SEV_SOURCES} ${COCO_SEV_ASM_SOURCES})
target_include_directories(coco_sev_image PRIVATE ${COCO_SEV_ASM_DIR})
add_dependencies(coco_sev_image coco_sev_asm_h)
kimg_image_objects(coco_sev_image)

# Host library. The instruction seams stay open: tests link the fake
# processor and the simulated hypervisor (standins/sev_hv) behind them, and
# their own recording fakes of the page-attribute changers. The dual-mode
# routine comes along with its instruction macros calling shims.
add_library(coco_sev_host STATIC ${COCO_SEV_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/c_bit_position.S)
kimg_use_model(coco_sev_host host)
target_include_directories(coco_sev_host PRIVATE ${COCO_SEV_ASM_DIR})
target_compile_definitions(coco_sev_host PRIVATE $<$<COMPILE_LANGUAGE:ASM>:COCO_INSN_CALLS>)
add_dependencies(coco_sev_host coco_sev_asm_h)
target_link_libraries(coco_sev_host PUBLIC coco_insn_host extract_cmdline_host placement_kaslr_host phys_fake)
