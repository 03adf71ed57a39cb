# SEV guest support: detection and the encryption bit, the GHCB protocol, and
# the SNP CPUID table with the hypervisor CPUID paths.
set(COCO_SEV_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sev_detect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ghcb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpuid_table.cpp)

kimg_objects(coco_sev_image image ${COCO_SEV_SOURCES})
kimg_image_objects(coco_sev_image)

# Host library. The instruction seams stay open: tests link the fake
# processor and the simulated hypervisor (standins/sev_hv) behind them, and
# their own recording fakes of the page-attribute changers.
add_library(coco_sev_host STATIC ${COCO_SEV_SOURCES})
kimg_use_model(coco_sev_host host)
target_link_libraries(coco_sev_host PUBLIC coco_insn_host extract_cmdline_host placement_kaslr_host)
