# TDX guest (detection, hypercall port I/O, page acceptance, TDCALL) and
# memory acceptance with the unaccepted-memory table.

# The assembler header with the offsets of tdx_module_args, generated from
# the C++ record.
add_executable(gen_tdx_offsets ${PROJECT_SOURCE_DIR}/tools/coco/gen_tdx_offsets.cpp)
kimg_use_model(gen_tdx_offsets host_nosan)
set(COCO_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated CACHE INTERNAL "include directory of tdx_offsets.h")
add_custom_command(OUTPUT ${COCO_GENERATED_DIR}/tdx_offsets.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${COCO_GENERATED_DIR}
    COMMAND gen_tdx_offsets ${COCO_GENERATED_DIR}/tdx_offsets.h
    DEPENDS gen_tdx_offsets
    COMMENT "Generating tdx_offsets.h"
    VERBATIM)
add_custom_target(coco_tdx_offsets DEPENDS ${COCO_GENERATED_DIR}/tdx_offsets.h)

set(COCO_ACCEPT_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tdx.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tdcall.S
    ${CMAKE_CURRENT_LIST_DIR}/bitmap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/accept.cpp)
set(COCO_ACCEPT_SOURCES ${COCO_ACCEPT_SOURCES}
    CACHE INTERNAL "TDX guest and acceptance sources, for targets that compile them themselves (fuzzers)")

# Into the image.
kimg_objects(coco_accept_image image ${COCO_ACCEPT_SOURCES})
target_include_directories(coco_accept_image PRIVATE ${COCO_GENERATED_DIR})
add_dependencies(coco_accept_image coco_tdx_offsets)
kimg_image_objects(coco_accept_image)

# The same sources for host tests; TDCALL reaches the simulated module of
# standins/tdxmodule, CPUID the fake processor the test links.
add_library(coco_accept_host STATIC ${COCO_ACCEPT_SOURCES})
kimg_use_model(coco_accept_host host)
target_include_directories(coco_accept_host PRIVATE ${COCO_GENERATED_DIR})
add_dependencies(coco_accept_host coco_tdx_offsets)
target_link_libraries(coco_accept_host PUBLIC extract_cmdline_host placement_kaslr_host phys_fake
    extract_support_host)

# The UEFI road's half: building the table from the firmware's memory map.
# The stub's exit from boot services calls it through the firmware layer.
set(COCO_ACCEPT_EFI_SOURCES ${CMAKE_CURRENT_LIST_DIR}/unaccepted_efi.cpp)
kimg_objects(coco_accept_efi_image image ${COCO_ACCEPT_EFI_SOURCES})
kimg_image_objects(coco_accept_efi_image)
add_library(coco_accept_efi_host STATIC ${COCO_ACCEPT_EFI_SOURCES})
kimg_use_model(coco_accept_efi_host host)
target_link_libraries(coco_accept_efi_host PUBLIC coco_accept_host efistub_host)
