# Command-line token routines and parameter splitter, and the processor
# feature words with their instruction seam. One source set, built for the
# image and as a host library for tests.
set(KIMG_CMDLINE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/params.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpuflags.cpp)

kimg_objects(extract_cmdline image ${KIMG_CMDLINE_SOURCES})
kimg_image_objects(extract_cmdline)

# Host library: the routines under test, with the support routines they call.
# The instruction seam is left open: tests link standins/cpu_fake (or a fake
# of their own) behind it.
add_library(extract_cmdline_host STATIC ${KIMG_CMDLINE_SOURCES})
kimg_use_model(extract_cmdline_host host)
target_link_libraries(extract_cmdline_host PUBLIC extract_support_host)

# The 16-bit setup will carry its own copy of the token routines and uses the
# same instruction seam: keep both compiling with the real-mode model
# (nothing links this).
kimg_objects(extract_params_realmode_check realmode ${KIMG_CMDLINE_SOURCES})
