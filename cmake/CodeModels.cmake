# The three code models of the project, as interface targets that carry the
# flags. A target picks its model with kimg_use_model(<target> host|image|realmode)
# and never lists compile flags of its own.

# host: unit tests and host tools. Sanitizers are on for everything built for
# tests; tools that must run fast at build time can opt out with host_nosan.
add_library(model_host INTERFACE)
target_compile_features(model_host INTERFACE cxx_std_20)
target_compile_definitions(model_host INTERFACE BOOT_HOSTED=1)
target_include_directories(model_host INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(model_host INTERFACE
    -Wall -Wextra -g -fno-omit-frame-pointer
    -fsanitize=address,undefined -fno-sanitize-recover=undefined)
target_link_options(model_host INTERFACE -fsanitize=address,undefined)

add_library(model_host_nosan INTERFACE)
target_compile_features(model_host_nosan INTERFACE cxx_std_20)
target_compile_definitions(model_host_nosan INTERFACE BOOT_HOSTED=1)
target_include_directories(model_host_nosan INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(model_host_nosan INTERFACE -Wall -Wextra -O2 -g)

# image: the 64-bit protected-mode part of the boot image. Position independent
# with no load-time fix-ups, no red zone (exception handlers run on the
# interrupted stack), no SSE/x87 (the boot-protocol roads never enable SSE),
# nothing from a hosted library.
set(KIMG_IMAGE_FLAGS
    -std=gnu++20 -O2 -g -Wall -Wextra
    -ffreestanding -nostdlib -fno-builtin -fno-tree-loop-distribute-patterns
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fcf-protection=none -fno-jump-tables
    -mno-red-zone -mgeneral-regs-only -mcmodel=small
    -fpie -fvisibility=hidden -fno-plt -fno-common
    -ffunction-sections -fdata-sections)
add_library(model_image INTERFACE)
target_include_directories(model_image INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(model_image INTERFACE BOOT_FREESTANDING=1)
target_compile_options(model_image INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:${KIMG_IMAGE_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:-std=gnu11 -O2 -g -ffreestanding -nostdlib -fno-builtin
        -fno-tree-loop-distribute-patterns -fno-stack-protector -fno-asynchronous-unwind-tables
        -fcf-protection=none -mno-red-zone -mgeneral-regs-only -fpie -fvisibility=hidden -fno-plt
        -fno-common -ffunction-sections -fdata-sections>
    $<$<COMPILE_LANGUAGE:ASM>:-fpie>)

# realmode: the 16-bit setup. g++ -m16 emits 32-bit instructions with size
# prefixes that run in real mode; the setup brings its own memory routines.
set(KIMG_REALMODE_FLAGS
    -m16 -march=i386 -mregparm=3 -Os -g -std=gnu++20 -Wall -Wextra
    -ffreestanding -nostdlib -fno-builtin -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-pic -fno-pie -fno-stack-protector -fcf-protection=none
    -mno-sse -mno-mmx -mno-80387 -mpreferred-stack-boundary=2
    -fno-jump-tables -fstack-usage -fno-tree-loop-distribute-patterns)
add_library(model_realmode INTERFACE)
target_include_directories(model_realmode INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(model_realmode INTERFACE BOOT_REALMODE=1 BOOT_FREESTANDING=1)
target_compile_options(model_realmode INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:${KIMG_REALMODE_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:-m16 -march=i386 -mregparm=3 -Os -ffreestanding -nostdlib -fno-builtin
        -fno-pic -fno-pie -fno-stack-protector -fcf-protection=none -mno-sse -mno-mmx -mno-80387>
    $<$<COMPILE_LANGUAGE:ASM>:-m32>)

# loader32: the 32-bit test boot loader under tests/loader (multiboot, runs
# only inside QEMU since the host cannot execute 32-bit programs).
set(KIMG_LOADER32_FLAGS
    -m32 -march=i686 -O2 -g -std=gnu++20 -Wall -Wextra
    -ffreestanding -nostdlib -fno-builtin -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-pic -fno-pie -fno-stack-protector -fcf-protection=none
    -mno-sse -mno-mmx -mno-80387 -fno-jump-tables)
add_library(model_loader32 INTERFACE)
target_include_directories(model_loader32 INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(model_loader32 INTERFACE BOOT_FREESTANDING=1)
target_compile_options(model_loader32 INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:${KIMG_LOADER32_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-m32>)

# testkernel: the tests' stand-in kernel proper, linked into the top 2 GiB of
# virtual memory (kernel code model: globals through sign-extended 32-bit
# absolute addresses, which the boot image's relocation lists must patch).
set(KIMG_TESTKERNEL_FLAGS
    -std=gnu++20 -O2 -g -Wall -Wextra
    -ffreestanding -nostdlib -fno-builtin -fno-tree-loop-distribute-patterns
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fcf-protection=none
    -mno-red-zone -mgeneral-regs-only -mcmodel=kernel -fno-pic -fno-pie -fno-common)
add_library(model_testkernel INTERFACE)
target_include_directories(model_testkernel INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(model_testkernel INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:${KIMG_TESTKERNEL_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-fno-pie>)

function(kimg_use_model target model)
    if(model STREQUAL "host")
        target_link_libraries(${target} PRIVATE model_host)
    elseif(model STREQUAL "host_nosan")
        target_link_libraries(${target} PRIVATE model_host_nosan)
    elseif(model STREQUAL "image")
        target_link_libraries(${target} PRIVATE model_image)
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    elseif(model STREQUAL "testkernel")
        target_link_libraries(${target} PRIVATE model_testkernel)
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    elseif(model STREQUAL "realmode")
        target_link_libraries(${target} PRIVATE model_realmode)
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    elseif(model STREQUAL "loader32")
        target_link_libraries(${target} PRIVATE model_loader32)
        set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    else()
        message(FATAL_ERROR "unknown code model ${model}")
    endif()
endfunction()

# Object library built with a code model: kimg_objects(<name> <model> src...)
function(kimg_objects name model)
    add_library(${name} OBJECT ${ARGN})
    kimg_use_model(${name} ${model})
endfunction()

# A GoogleTest suite built for the host with sanitizers:
# kimg_host_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
function(kimg_host_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    kimg_use_model(${name} host)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
    # A list passed through the discovered tests' properties loses its
    # separators, so the area labels go on the directory, which CTest applies
    # to every test defined in it.
    # NO_PRETTY_VALUES: a case is named by its instance name alone. Printed
    # values would put the raw bytes of each case record (heap pointers
    # among them) into the name, which then changes from run to run; every
    # parameterized suite names its cases instead.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS host)
    if(T_LABELS)
        set_property(DIRECTORY APPEND PROPERTY LABELS ${T_LABELS})
    endif()
endfunction()

# One source compiled by a command of our own rather than by CMake's compile
# rules (clang for the fuzz targets and the test UEFI applications, the
# assembler for objects linked by hand):
# kimg_compile_by_hand(<object> SOURCE <file> COMMAND <compiler> <flags>...
#                      [DEPENDS ...] [COMMENT text])
# The compile writes a depfile, so the object follows every header the source
# reaches: a custom command's DEPENDS holds only what was listed by hand, and
# CMake's own scan of it does not know the -I folders.
function(kimg_compile_by_hand obj)
    cmake_parse_arguments(H "" "SOURCE;COMMENT" "COMMAND;DEPENDS" ${ARGN})
    get_filename_component(dir ${obj} DIRECTORY)
    add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${H_COMMAND} -MD -MF ${obj}.d -c ${H_SOURCE} -o ${obj}
        DEPENDS ${H_SOURCE} ${H_DEPENDS}
        DEPFILE ${obj}.d
        COMMENT "${H_COMMENT}"
        VERBATIM)
endfunction()

# A libFuzzer target, built with clang (libFuzzer is clang's) under ASan/UBSan
# and run for a bounded time as a CTest case:
# kimg_fuzz_target(<name> SOURCES ... [SECONDS n] [DEFINES ...] [INCLUDES ...] [LIBS ...] [DICT file]
#                  [INPUT_TIMEOUT s] [FLAGS ...] [CORPUS dir])
# FLAGS are extra compiler options (say, a sanitizer check to leave out);
# link-only ones among them (-no-pie, -Wl,...) go to the link alone. LIBS
# are link inputs.
# CORPUS names a committed folder of seed inputs, read besides the working
# corpus in the build tree (new inputs go only to the latter).
# INPUT_TIMEOUT (default 20 s) bounds one input: libFuzzer does not stop a
# running input at -max_total_time, so an input that never ends is reported as
# a timeout instead of running into the CTest limit.
# Each source is compiled on its own by kimg_compile_by_hand, so the target
# follows the headers it reaches through INCLUDES too: one built in one step
# missed them, and a later run tested the stale binary.
find_program(KIMG_CLANGXX NAMES clang++ clang++-14)
function(kimg_fuzz_target name)
    cmake_parse_arguments(F "" "SECONDS;DICT;INPUT_TIMEOUT;CORPUS" "SOURCES;DEFINES;INCLUDES;LIBS;FLAGS" ${ARGN})
    if(NOT KIMG_CLANGXX)
        message(WARNING "clang++ not found: fuzz target ${name} not built")
        return()
    endif()
    if(NOT F_SECONDS)
        set(F_SECONDS 30)
    endif()
    if(NOT F_INPUT_TIMEOUT)
        set(F_INPUT_TIMEOUT 20)
    endif()
    set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
    set(objdir ${CMAKE_BINARY_DIR}/fuzz/${name}.objs)
    set(defs)
    foreach(d BOOT_HOSTED=1 ${F_DEFINES})
        list(APPEND defs -D${d})
    endforeach()
    set(incs -I${PROJECT_SOURCE_DIR})
    foreach(i ${F_INCLUDES})
        list(APPEND incs -I${i})
    endforeach()
    # The link takes every flag (sanitizer and code-model choices matter to
    # it too); a compile given a link-only one warns that it went unused.
    set(sanitize -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    set(cflags)
    foreach(f ${F_FLAGS})
        if(NOT f MATCHES "^(-no-pie|-pie|-static|-static-pie|-Wl,.*|-fuse-ld=.*)$")
            list(APPEND cflags ${f})
        endif()
    endforeach()
    set(objs)
    foreach(s ${F_SOURCES})
        get_filename_component(abs ${s} ABSOLUTE)
        # Objects mirror the sources' paths, so two sources of one file name
        # in different folders stay apart.
        cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${abs} NORMALIZE in_tree)
        if(in_tree)
            file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
        else()
            string(REGEX REPLACE "^/" "_root/" rel ${abs})
        endif()
        set(obj ${objdir}/${rel}.o)
        kimg_compile_by_hand(${obj} SOURCE ${abs}
            COMMAND ${KIMG_CLANGXX} -std=c++20 -g -O1 -fno-omit-frame-pointer ${sanitize} ${cflags}
                ${defs} ${incs}
            COMMENT "libFuzzer target ${name}: ${rel}")
        list(APPEND objs ${obj})
    endforeach()
    add_custom_command(OUTPUT ${out}
        COMMAND ${KIMG_CLANGXX} ${sanitize} ${F_FLAGS} ${objs} ${F_LIBS} -o ${out}
        DEPENDS ${objs}
        COMMENT "libFuzzer target ${name}"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${out})
    set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
    set(dictarg)
    if(F_DICT)
        get_filename_component(dabs ${F_DICT} ABSOLUTE)
        set(dictarg -dict=${dabs})
    endif()
    set(seeds)
    if(F_CORPUS)
        get_filename_component(cabs ${F_CORPUS} ABSOLUTE)
        set(seeds "'${cabs}'")
    endif()
    add_test(NAME fuzz.${name}
        COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            sh -c "mkdir -p '${corpus}' && exec '${out}' -max_total_time=${F_SECONDS} -timeout=${F_INPUT_TIMEOUT} -print_final_stats=0 ${dictarg} '${corpus}' ${seeds}")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz" TIMEOUT ${F_SECONDS}0)
endfunction()

# A UEFI application of the tests' own (the test loaders), compiled by clang
# for a PE target and linked by lld-link; the source reaches the project's
# headers from the project root:
# kimg_efi_app(<name> SOURCE <file> [IA32] [DEFINES ...] [COMMENT text])
#   -> ${CMAKE_CURRENT_BINARY_DIR}/<name>.efi, target <name>.
find_program(KIMG_LLD_LINK NAMES lld-link lld-link-14)
function(kimg_efi_app name)
    cmake_parse_arguments(A "IA32" "SOURCE;COMMENT" "DEFINES" ${ARGN})
    if(A_IA32)
        set(triple i686-unknown-windows)
        set(arch_flags)
        set(machine /machine:x86)
    else()
        set(triple x86_64-unknown-windows)
        set(arch_flags -mno-red-zone)
        set(machine)
    endif()
    set(defs)
    foreach(d ${A_DEFINES})
        list(APPEND defs -D${d})
    endforeach()
    get_filename_component(src ${A_SOURCE} ABSOLUTE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.obj)
    set(app ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
    kimg_compile_by_hand(${obj} SOURCE ${src}
        COMMAND ${KIMG_CLANGXX} -std=c++20 -target ${triple} -ffreestanding -fno-exceptions -fno-rtti
            ${arch_flags} -fno-builtin -O2 ${defs} -I${PROJECT_SOURCE_DIR}
        COMMENT "${A_COMMENT}: compiling")
    add_custom_command(OUTPUT ${app}
        COMMAND ${KIMG_LLD_LINK} /subsystem:efi_application /entry:efi_main /nodefaultlib ${machine}
            /out:${app} ${obj}
        DEPENDS ${obj}
        COMMENT "${A_COMMENT}"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${app})
endfunction()

# Object libraries that go into the protected-mode part of the boot image
# register here; the image link (boot/image.cmake) takes all of them.
function(kimg_image_objects)
    set_property(GLOBAL APPEND PROPERTY KIMG_IMAGE_OBJLIBS ${ARGN})
endfunction()

# Object libraries built with the image's code model whose callers have not
# landed yet, so they are not linked into the image: the image-objects check
# (tests/objcheck) covers them all the same.
function(kimg_checked_objects)
    set_property(GLOBAL APPEND PROPERTY KIMG_CHECKED_OBJLIBS ${ARGN})
endfunction()

# A test flavour of the image's objects: kimg_flavour_objects(<flavour> <out var> DEFINES ...)
# compiles every registered image object library again, as <lib>.<flavour>,
# with the extra definitions (same sources, includes, options and build
# order), and returns the new libraries in <out var>. For test images only;
# call it where the image link runs (after every library registered).
function(kimg_flavour_objects flavour out)
    cmake_parse_arguments(F "" "" "DEFINES" ${ARGN})
    get_property(libs GLOBAL PROPERTY KIMG_IMAGE_OBJLIBS)
    list(REMOVE_DUPLICATES libs)
    set(result)
    foreach(lib ${libs})
        set(copy ${lib}.${flavour})
        if(NOT TARGET ${copy})
            get_target_property(srcs ${lib} SOURCES)
            get_target_property(sdir ${lib} SOURCE_DIR)
            get_target_property(bdir ${lib} BINARY_DIR)
            set(abs)
            foreach(s ${srcs})
                if(IS_ABSOLUTE ${s})
                    list(APPEND abs ${s})
                elseif(EXISTS ${sdir}/${s})
                    list(APPEND abs ${sdir}/${s})
                else()
                    list(APPEND abs ${bdir}/${s})
                endif()
            endforeach()
            add_library(${copy} OBJECT ${abs})
            kimg_use_model(${copy} image)
            foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
                get_target_property(v ${lib} ${prop})
                if(v)
                    set_property(TARGET ${copy} APPEND PROPERTY ${prop} ${v})
                endif()
            endforeach()
            get_target_property(deps ${lib} MANUALLY_ADDED_DEPENDENCIES)
            if(deps)
                add_dependencies(${copy} ${deps})
            endif()
            target_compile_definitions(${copy} PRIVATE ${F_DEFINES})
        endif()
        list(APPEND result ${copy})
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
endfunction()
