# Payload decode, ELF placement and relocation: one source for the image, for
# a host library (tests give it their own payloads) and for the fuzz target.
set(KIMG_UNPACK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
    CACHE INTERNAL "unpack sources, for targets that compile them themselves (fuzzers)")
kimg_objects(unpack_image image ${KIMG_UNPACK_SOURCES})
kimg_image_objects(unpack_image)

add_library(unpack_host STATIC ${KIMG_UNPACK_SOURCES})
kimg_use_model(unpack_host host)
target_link_libraries(unpack_host PUBLIC extract_support_host)
if(TARGET xz_host)
    target_sources(unpack_host PRIVATE $<TARGET_OBJECTS:xz_host>)
endif()
