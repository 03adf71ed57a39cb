# Randomized placement, the boot entropy mixer, the ACPI root pointer and SRAT,
# and UEFI configuration tables through the boot parameters.

# The build banner the entropy mixer hashes first: release, builder, tools,
# build number and options, date. Builder, host and date are those of the
# version string, so two fresh builds of one tree give the same bytes.
include(${PROJECT_SOURCE_DIR}/cmake/BuildIdentity.cmake)
execute_process(COMMAND ${CMAKE_LINKER} --version OUTPUT_VARIABLE kaslr_ld_version
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" kaslr_ld_version "${kaslr_ld_version}")
kimg_build_date(kaslr_date "%a %b %d %H:%M:%S UTC %Y")
set(kaslr_banner "${KIMG_RELEASE} (${KIMG_BUILD_USER}@${KIMG_BUILD_HOST}) (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}, ${kaslr_ld_version}) #1 SMP PREEMPT_DYNAMIC ${kaslr_date}")
string(REGEX REPLACE "[\"\\\\]" "" kaslr_banner "${kaslr_banner}")
# Rewritten only when the text changes, so a re-configure does not rebuild
# the mixer.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/boot_banner.inc
    CONTENT "// Generated at configure time by boot/placement/kaslr.cmake.\n#define BOOT_BUILD_BANNER \"@kaslr_banner@\"\n"
    @ONLY)

set(KIMG_PLACEMENT_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kaslr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kaslr_options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/acpi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fwtables.cpp)
set(KIMG_ENTROPY_SOURCES ${CMAKE_CURRENT_LIST_DIR}/entropy.cpp)

# Image objects.
kimg_objects(placement_kaslr image ${KIMG_PLACEMENT_SOURCES} ${KIMG_ENTROPY_SOURCES})
target_include_directories(placement_kaslr PRIVATE ${PROJECT_BINARY_DIR})
# soft_reserve_enabled comes from the UEFI stub's settings (boot/efistub).
kimg_image_objects(placement_kaslr)

# Host libraries for tests: placement, ACPI and firmware tables (tests link
# the physical memory behind boot/phys_mem.h), and the entropy mixer on its own
# so placement tests can script the random values.
add_library(placement_kaslr_host STATIC ${KIMG_PLACEMENT_SOURCES})
kimg_use_model(placement_kaslr_host host)
# Its banner is fixed, of the image banner's shape: the spread tests measure
# the mixer over one banner, and the image's changes with every commit.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/host_banner/boot/placement/boot_banner.inc
    CONTENT "// Generated at configure time by boot/placement/kaslr.cmake.\n#define BOOT_BUILD_BANNER \"@KIMG_RELEASE@ (kimg host tests) #1 SMP PREEMPT_DYNAMIC Thu Jan 1 00:00:00 UTC 1970\"\n"
    @ONLY)
add_library(placement_entropy_host STATIC ${KIMG_ENTROPY_SOURCES})
kimg_use_model(placement_entropy_host host)
target_include_directories(placement_entropy_host PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/host_banner)
