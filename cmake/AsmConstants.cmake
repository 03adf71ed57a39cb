# Constants for assembly, taken from the C++ records and constants at build
# time.
#
# kimg_asm_constants(<name> SOURCE <file.cpp> HEADER <path>) compiles SOURCE
# with the image model to assembly text (-S; the "object" of the object
# library <name>_src is that text). That compile is an ordinary one, so the
# build follows every header the source reaches; a custom command compiling it
# by hand followed only the inputs listed with it. Each ASM_CONSTANT of
# boot/asm_constant.h leaves a marker there, and the markers become
# ${KIMG_GENERATED_DIR}/<path>, one #define each (target <name>).
# kimg_use_asm_constants(<target> <name>...) lets a target include the
# headers of the named ones, generated before it compiles.
#
# Run as a script (-P) with IN, OUT and FROM, it does the marker-to-header step.
if(CMAKE_SCRIPT_MODE_FILE)
    set(marker "@@asm_constant ([A-Za-z0-9_]+) (-?[0-9]+)@@")
    file(STRINGS ${IN} lines REGEX "${marker}")
    set(text "/* Generated from ${FROM} at build time: do not edit. */\n#pragma once\n")
    set(count 0)
    foreach(line ${lines})
        string(REGEX MATCHALL "${marker}" marks "${line}")
        foreach(mark ${marks})
            string(REGEX REPLACE "${marker}" "\\1;\\2" pair "${mark}")
            list(GET pair 0 name)
            list(GET pair 1 value)
            string(APPEND text "#define ${name} ${value}\n")
            math(EXPR count "${count} + 1")
        endforeach()
    endforeach()
    if(count EQUAL 0)
        message(FATAL_ERROR "no constants found in ${IN}")
    endif()
    file(WRITE ${OUT}.tmp "${text}")
    file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
    file(REMOVE ${OUT}.tmp)
    return()
endif()

include_guard(GLOBAL)
set(KIMG_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated CACHE INTERNAL "generated headers")

function(kimg_asm_constants name)
    cmake_parse_arguments(C "" "SOURCE;HEADER" "" ${ARGN})
    get_filename_component(src ${C_SOURCE} ABSOLUTE)
    kimg_objects(${name}_src image ${src})
    target_compile_options(${name}_src PRIVATE -S -g0)
    file(RELATIVE_PATH from ${PROJECT_SOURCE_DIR} ${src})
    set(out ${KIMG_GENERATED_DIR}/${C_HEADER})
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_OBJECTS:${name}_src> -DOUT=${out} -DFROM=${from}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
        DEPENDS ${name}_src $<TARGET_OBJECTS:${name}_src> ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
        COMMENT "Generating ${C_HEADER}"
        VERBATIM)
    add_custom_target(${name} DEPENDS ${out})
endfunction()

function(kimg_use_asm_constants target)
    target_include_directories(${target} PRIVATE ${KIMG_GENERATED_DIR})
    add_dependencies(${target} ${ARGN})
endfunction()
