# Boot address space: identity page tables and on-demand mapping, the boot
# interrupt table and its exception entries, the paging-depth switch and its
# trampoline blob.
set(ADDRSPACE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ident_map.cpp
    ${CMAKE_CURRENT_LIST_DIR}/page_fault.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/idt_entry.S
    ${CMAKE_CURRENT_LIST_DIR}/paging.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trampoline.S)

# Test images build the same sources with their hooks (tests/boot/placement/addrspace).
set(ADDRSPACE_IMAGE_SOURCES ${ADDRSPACE_SOURCES} CACHE INTERNAL "boot address-space sources")

# Into the image.
kimg_objects(addrspace_image image ${ADDRSPACE_SOURCES})
kimg_use_asm_constants(addrspace_image asm_offsets)
kimg_image_objects(addrspace_image)

# The same sources for host tests, which supply the machine seam
# (addrspace_hw.h) and the neighbours (addrspace_deps.h) as fakes.
add_library(addrspace_host STATIC ${ADDRSPACE_SOURCES})
kimg_use_asm_constants(addrspace_host asm_offsets)
kimg_use_model(addrspace_host host)
