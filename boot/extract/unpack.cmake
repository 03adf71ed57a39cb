# Payload decode, ELF placement and relocation: one source for the image and
# for a host library (tests give it their own payloads and catch boot_fatal
# through the halt seam of standins/boot_platform).
kimg_objects(unpack_image image ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp)
kimg_image_objects(unpack_image)

add_library(unpack_host STATIC ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp)
kimg_use_model(unpack_host host)
target_link_libraries(unpack_host PUBLIC extract_support_host)
if(TARGET xz_host)
    target_sources(unpack_host PRIVATE $<TARGET_OBJECTS:xz_host>)
endif()
