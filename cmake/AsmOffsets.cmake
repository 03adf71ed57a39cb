# Record offsets for assembly, generated from the C++ records at build time.
#
# boot/asm_offsets.cpp is compiled with the image model to assembly text (-S;
# the "object" of asm_offsets_src is that text), and the markers it leaves are
# turned into ${KIMG_GENERATED_DIR}/boot/asm_offsets.h, one #define each.
# A target whose assembly includes "boot/asm_offsets.h" calls
# kimg_use_asm_offsets(<target>).
#
# Run as a script (-P) with IN and OUT, it does the marker-to-header step.
if(CMAKE_SCRIPT_MODE_FILE)
    file(STRINGS ${IN} lines REGEX "@@asm_offset [A-Za-z0-9_]+ [0-9]+@@")
    set(text "/* Generated from boot/asm_offsets.cpp at build time: do not edit. */\n#pragma once\n")
    set(count 0)
    foreach(line ${lines})
        string(REGEX MATCHALL "@@asm_offset [A-Za-z0-9_]+ [0-9]+@@" marks "${line}")
        foreach(mark ${marks})
            string(REGEX REPLACE "@@asm_offset ([A-Za-z0-9_]+) ([0-9]+)@@" "\\1;\\2" pair "${mark}")
            list(GET pair 0 name)
            list(GET pair 1 value)
            string(APPEND text "#define ${name} ${value}\n")
            math(EXPR count "${count} + 1")
        endforeach()
    endforeach()
    if(count EQUAL 0)
        message(FATAL_ERROR "no offsets found in ${IN}")
    endif()
    file(WRITE ${OUT}.tmp "${text}")
    file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
    file(REMOVE ${OUT}.tmp)
    return()
endif()

include_guard(GLOBAL)
set(KIMG_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated CACHE INTERNAL "generated headers")

kimg_objects(asm_offsets_src image ${PROJECT_SOURCE_DIR}/boot/asm_offsets.cpp)
target_compile_options(asm_offsets_src PRIVATE -S -g0)

set(asm_offsets_h ${KIMG_GENERATED_DIR}/boot/asm_offsets.h)
add_custom_command(OUTPUT ${asm_offsets_h}
    COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_OBJECTS:asm_offsets_src> -DOUT=${asm_offsets_h}
        -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS asm_offsets_src $<TARGET_OBJECTS:asm_offsets_src> ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Generating boot/asm_offsets.h"
    VERBATIM)
add_custom_target(asm_offsets DEPENDS ${asm_offsets_h})

function(kimg_use_asm_offsets target)
    target_include_directories(${target} PRIVATE ${KIMG_GENERATED_DIR})
    add_dependencies(${target} asm_offsets)
endfunction()
