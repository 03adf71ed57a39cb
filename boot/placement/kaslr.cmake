# Randomized placement, the boot entropy mixer, the ACPI root pointer and SRAT,
# and UEFI configuration tables through the boot parameters.

# The build banner the entropy mixer hashes first: release, builder, tools,
# build number and options, date. Fixed per configured build.
cmake_host_system_information(RESULT kaslr_host QUERY HOSTNAME)
set(kaslr_user "$ENV{USER}")
if(kaslr_user STREQUAL "")
    set(kaslr_user "builder")
endif()
execute_process(COMMAND ${CMAKE_LINKER} --version OUTPUT_VARIABLE kaslr_ld_version
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" kaslr_ld_version "${kaslr_ld_version}")
string(TIMESTAMP kaslr_date "%a %b %d %H:%M:%S UTC %Y" UTC)
set(kaslr_banner "${KIMG_RELEASE} (${kaslr_user}@${kaslr_host}) (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}, ${kaslr_ld_version}) #1 SMP PREEMPT_DYNAMIC ${kaslr_date}")
string(REGEX REPLACE "[\"\\\\]" "" kaslr_banner "${kaslr_banner}")
set(kaslr_banner_file ${CMAKE_CURRENT_BINARY_DIR}/boot_banner.inc)
# Rewritten only when something but the date changed, so a re-configure does
# not rebuild the mixer.
string(REGEX REPLACE " #1 .*" "" kaslr_banner_key "${kaslr_banner}")
set(kaslr_banner_old "")
if(EXISTS ${kaslr_banner_file})
    file(READ ${kaslr_banner_file} kaslr_banner_old)
endif()
string(FIND "${kaslr_banner_old}" "\"${kaslr_banner_key} #1 " kaslr_banner_same)
if(kaslr_banner_same EQUAL -1)
    file(WRITE ${kaslr_banner_file}
        "// Generated at configure time by boot/placement/kaslr.cmake.\n#define BOOT_BUILD_BANNER \"${kaslr_banner}\"\n")
endif()

set(KIMG_PLACEMENT_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kaslr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kaslr_options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/acpi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fwtables.cpp)
set(KIMG_ENTROPY_SOURCES ${CMAKE_CURRENT_LIST_DIR}/entropy.cpp)
set(KIMG_PLACEMENT_PENDING_SOURCES ${PROJECT_SOURCE_DIR}/boot/pending/stub_settings.cpp)

# Image objects.
kimg_objects(placement_kaslr image ${KIMG_PLACEMENT_SOURCES} ${KIMG_ENTROPY_SOURCES})
target_include_directories(placement_kaslr PRIVATE ${PROJECT_BINARY_DIR})
# The UEFI stub will own soft_reserve_enabled; until it lands, the default of
# boot/pending/stub_settings.cpp (delete it there when the stub provides it).
kimg_objects(placement_pending_stub_settings image ${KIMG_PLACEMENT_PENDING_SOURCES})
kimg_image_objects(placement_kaslr placement_pending_stub_settings)

# Host libraries for tests: placement, ACPI and firmware tables (the physical
# memory hook is host-only), and the entropy mixer on its own so placement
# tests can script the random values.
add_library(placement_kaslr_host STATIC ${KIMG_PLACEMENT_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/physmem_host.cpp)
kimg_use_model(placement_kaslr_host host)
add_library(placement_entropy_host STATIC ${KIMG_ENTROPY_SOURCES})
kimg_use_model(placement_entropy_host host)
target_include_directories(placement_entropy_host PRIVATE ${PROJECT_BINARY_DIR})
