# Core support routines of the image: memory, string and number routines, the
# bounded formatter, diagnostics and the pre-boot heap, the port I/O table and
# early console, and the command-line option scanners. One source set, built
# for the image and as a host library for tests.
set(KIMG_SUPPORT_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/active_params.cpp
    ${CMAKE_CURRENT_LIST_DIR}/string.cpp
    ${CMAKE_CURRENT_LIST_DIR}/format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diag.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/console.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cmdline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/canonical.cpp)

# The image's halt (HLT for ever) goes only into the image.
kimg_objects(extract_support image ${KIMG_SUPPORT_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/halt.cpp)
kimg_image_objects(extract_support)

# Host library. The halt seam is filled by the recording fake of
# standins/boot_platform, which a test can replace by defining boot_halt itself.
add_library(extract_support_host STATIC ${KIMG_SUPPORT_SOURCES})
kimg_use_model(extract_support_host host)
target_link_libraries(extract_support_host PUBLIC boot_platform_fake)

# The boot records must compile in every code model.
kimg_objects(boot_params_model_check_image image ${CMAKE_CURRENT_LIST_DIR}/boot_params_check.cpp)
kimg_objects(boot_params_model_check_realmode realmode ${CMAKE_CURRENT_LIST_DIR}/boot_params_check.cpp)
