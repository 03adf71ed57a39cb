# Loadable modules. add_kavro_module() turns a module's sources into the ELF
# relocatable `.ko` the module file format asks for, checks it with ko-check
# and installs it as ${KAVRO_MODULE_DIR}/<name>.ko (the directory the
# stand-in kernel's loader indexes by module name and alias):
#
#   add_kavro_module(<name> SOURCES <src>... [DEPENDS <module>...]
#                    [EXPECT <expectations file>])
#
# DEPENDS names modules this one imports from: they become the "depends"
# key, their symbol-version files join the kernel's, and they build first.
# EXPECT defaults to tools/modbuild/expectations.txt, where every delivered
# module has its row; test-only modules bring their own file.
#
# Steps per source: g++ -S (module code model) -> modannot -> as; then
# ld -r of the objects -> modrecords (version records, module record,
# .modinfo, export tables, notes) -> as -> ld -r --build-id -> modfix ->
# ko-check. See tools/modbuild/README.md.

set(KAVRO_RELEASE ${KIMG_RELEASE})
set(KAVRO_VERMAGIC "${KAVRO_RELEASE} SMP preempt mod_unload modversions ")
set(KAVRO_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
set(KAVRO_GEN_DIR ${CMAKE_BINARY_DIR}/kavro)
set(KAVRO_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/standins/kernel/include)
set(KAVRO_EXPORTS_LIST ${PROJECT_SOURCE_DIR}/standins/kernel/exports.list)
set(KAVRO_KERNEL_SYMVERS ${KAVRO_GEN_DIR}/kernel.symvers)
set(KAVRO_KERNEL_EXPORT_TABLE ${KAVRO_GEN_DIR}/ksim_exports.S)
set(KAVRO_DEFAULT_EXPECT ${PROJECT_SOURCE_DIR}/tools/modbuild/expectations.txt)
# Assembling and linking use the tools CMake found for this toolchain.
set(KAVRO_AS ${CMAKE_ASM_COMPILER} -c -x assembler)
set(KAVRO_LD ${CMAKE_LINKER})
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE KAVRO_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# The module code model: kernel code model below the top 2 GiB, no SSE,
# no red zone; every function 16-byte aligned behind 16 patchable no-ops,
# an `__fentry__` call at entry, returns and indirect calls through the
# external thunks, no end-branch markers. -fno-toplevel-reorder keeps
# records (module information, exports) in source order; no function is
# split or moved into .text.unlikely/.text.startup.
set(KAVRO_MODULE_FLAGS
    -std=gnu++20 -O2 -g -gdwarf-5 -Wall -Wextra -Werror
    -nostdinc -isystem ${KAVRO_CC_INCLUDE} -I${KAVRO_INCLUDE_DIR}
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-common -fno-toplevel-reorder -fno-stack-protector -fcf-protection=none
    -fno-jump-tables -fasynchronous-unwind-tables -fno-pic -fno-pie
    -mcmodel=kernel -mno-red-zone -mgeneral-regs-only
    -pg -mfentry -mrecord-mcount -fpatchable-function-entry=16,16 -falign-functions=16
    -mfunction-return=thunk-extern -mindirect-branch=thunk-extern -mindirect-branch-register
    -fno-tree-loop-distribute-patterns -fno-reorder-blocks-and-partition -fno-reorder-functions)

file(MAKE_DIRECTORY ${KAVRO_GEN_DIR} ${KAVRO_MODULE_DIR})
add_custom_command(OUTPUT ${KAVRO_KERNEL_SYMVERS} ${KAVRO_KERNEL_EXPORT_TABLE}
    COMMAND genexports ${KAVRO_EXPORTS_LIST} --symvers ${KAVRO_KERNEL_SYMVERS}
            --table ${KAVRO_KERNEL_EXPORT_TABLE}
    DEPENDS genexports ${KAVRO_EXPORTS_LIST}
    COMMENT "Stand-in kernel exports and checksums"
    VERBATIM)
add_custom_target(kavro_kernel_exports DEPENDS ${KAVRO_KERNEL_SYMVERS} ${KAVRO_KERNEL_EXPORT_TABLE})

function(add_kavro_module name)
    cmake_parse_arguments(M "" "EXPECT" "SOURCES;DEPENDS" ${ARGN})
    if(NOT M_SOURCES)
        message(FATAL_ERROR "add_kavro_module(${name}): no SOURCES")
    endif()
    if(NOT M_EXPECT)
        set(M_EXPECT ${KAVRO_DEFAULT_EXPECT})
    endif()
    get_filename_component(M_EXPECT ${M_EXPECT} ABSOLUTE)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/kmod_${name})
    file(MAKE_DIRECTORY ${dir})

    set(objects)
    set(source_args)
    foreach(src ${M_SOURCES})
        get_filename_component(abs ${src} ABSOLUTE)
        get_filename_component(base ${src} NAME_WE)
        add_custom_command(OUTPUT ${dir}/${base}.s
            COMMAND ${CMAKE_CXX_COMPILER} ${KAVRO_MODULE_FLAGS} -MD -MF ${dir}/${base}.d
                    -S ${abs} -o ${dir}/${base}.s
            DEPENDS ${abs}
            DEPFILE ${dir}/${base}.d
            COMMENT "Module ${name}: compiling ${src}"
            VERBATIM)
        add_custom_command(OUTPUT ${dir}/${base}.ann.s
            COMMAND modannot ${dir}/${base}.s -o ${dir}/${base}.ann.s
            DEPENDS modannot ${dir}/${base}.s
            VERBATIM)
        add_custom_command(OUTPUT ${dir}/${base}.src.o
            COMMAND ${KAVRO_AS} ${dir}/${base}.ann.s -o ${dir}/${base}.src.o
            DEPENDS ${dir}/${base}.ann.s
            VERBATIM)
        list(APPEND objects ${dir}/${base}.src.o)
        list(APPEND source_args --source ${abs})
    endforeach()

    set(symvers_args --symvers ${KAVRO_KERNEL_SYMVERS})
    set(dep_files ${KAVRO_KERNEL_SYMVERS})
    set(dep_targets)
    foreach(dep ${M_DEPENDS})
        list(APPEND symvers_args --symvers ${KAVRO_MODULE_DIR}/${dep}.symvers)
        list(APPEND dep_files ${KAVRO_MODULE_DIR}/${dep}.symvers)
        list(APPEND dep_targets kmod_${dep})
    endforeach()
    list(JOIN M_DEPENDS "," depends)

    set(ko ${KAVRO_MODULE_DIR}/${name}.ko)
    set(own_symvers ${KAVRO_MODULE_DIR}/${name}.symvers)
    add_custom_command(OUTPUT ${dir}/${name}.o ${dir}/${name}.mod.S ${own_symvers}
        COMMAND ${KAVRO_LD} -r -o ${dir}/${name}.o ${objects}
        COMMAND modrecords ${dir}/${name}.o --name ${name} --vermagic ${KAVRO_VERMAGIC}
                ${symvers_args} --depends "${depends}" ${source_args}
                -o ${dir}/${name}.mod.S --exports ${own_symvers}
        DEPENDS modrecords ${objects} ${dep_files} ${dep_targets}
        COMMENT "Module ${name}: records"
        VERBATIM)
    add_custom_command(OUTPUT ${ko}
        COMMAND ${KAVRO_AS} ${dir}/${name}.mod.S -o ${dir}/${name}.mod.o
        COMMAND ${KAVRO_LD} -r --build-id=sha1 -T ${PROJECT_SOURCE_DIR}/tools/modbuild/modlink.ld
                -o ${dir}/${name}.linked ${dir}/${name}.o ${dir}/${name}.mod.o
        COMMAND modfix ${dir}/${name}.linked -o ${dir}/${name}.ko
        COMMAND kocheck --expect ${M_EXPECT} --name ${name} --vermagic ${KAVRO_VERMAGIC}
                ${symvers_args} --exports ${own_symvers} ${dir}/${name}.ko
        COMMAND ${CMAKE_COMMAND} -E copy ${dir}/${name}.ko ${ko}
        DEPENDS modfix kocheck ${dir}/${name}.o ${dir}/${name}.mod.S ${M_EXPECT}
                ${PROJECT_SOURCE_DIR}/tools/modbuild/modlink.ld
        COMMENT "Module ${name}: link and check"
        VERBATIM)
    add_custom_target(kmod_${name} ALL DEPENDS ${ko})
    add_dependencies(kmod_${name} kavro_kernel_exports)
    set_property(GLOBAL APPEND PROPERTY KAVRO_MODULES ${name})
    set_property(GLOBAL PROPERTY KAVRO_MODULE_EXPECT_${name} ${M_EXPECT})
endfunction()

# The version magic for C++ code of the stand-in kernel (one definition,
# from the release variable above).
file(CONFIGURE OUTPUT ${KAVRO_GEN_DIR}/kavro_release.h
     CONTENT "// Generated from KIMG_RELEASE by cmake/KavroModule.cmake.\n#pragma once\n#define KAVRO_RELEASE \"${KAVRO_RELEASE}\"\n#define KAVRO_VERMAGIC \"${KAVRO_VERMAGIC}\"\n")
