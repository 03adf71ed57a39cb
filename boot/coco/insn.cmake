# The x86 instruction decoder and its attribute tables (inat_tables.cpp is
# generated from opcode_map.txt by tools/inat/gen_inat.py and committed; a
# CTest case checks that it is current).
set(COCO_INSN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/inat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inat_tables.cpp
    ${CMAKE_CURRENT_LIST_DIR}/insn.cpp)
# Fuzz targets build the same list from source.
set(COCO_INSN_SOURCES ${COCO_INSN_SOURCES} CACHE INTERNAL "instruction decoder sources")

# Into the image.
kimg_objects(coco_insn_image image ${COCO_INSN_SOURCES})
kimg_image_objects(coco_insn_image)

# The same sources for host tests and tools; memset comes from the support
# routines.
add_library(coco_insn_host STATIC ${COCO_INSN_SOURCES})
kimg_use_model(coco_insn_host host)
target_link_libraries(coco_insn_host PUBLIC extract_support_host)
