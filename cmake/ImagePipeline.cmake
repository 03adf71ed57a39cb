# Image build pipeline: payload (kernel proper -> relocation table -> packed
# payload.S) and image (setup + protected-mode part -> bootimage, checked by
# the independent header checker). The protected-mode link in between is
# kimg_link_pm() of boot/image.cmake.
#
#   kimg_make_payload(<variant> KERNEL <elf or target> [PACK_ARGS ...])
#       -> ${CMAKE_BINARY_DIR}/images/<variant>/payload.S, payload.bin,
#          payload_values.h, manifest; target payload.<variant>.
#   kimg_make_image(<variant> PM_ELF <f> PM_BIN <f> [SETUP_ELF <f> SETUP_BIN <f>]
#                   [PLACEHOLDER_SETUP] [DEPENDS <targets>])
#       -> ${CMAKE_BINARY_DIR}/images/<variant>/bootimage; target image.<variant>.
#          Without SETUP_*, the real-mode setup of boot/setup (target
#          kimg_setup) is used when it is configured, else (or with
#          PLACEHOLDER_SETUP) a placeholder real-mode part that halts. The
#          "default" variant is also copied to ${CMAKE_BINARY_DIR}/bootimage.
#
# Symbols the image builder reads (see tools/pipeline/imgbuild.cpp):
#   setup ELF: rm_entry, kernel_version, kernel_version_end, rm_setup_end
#   pm ELF:    _head, entry_64bit, kernel_payload, kernel_info, _data,
#              image_bss_start, image_end, kernel_mem_size, payload_packed_size,
#              payload_unpacked_size; pe_entry64, pe_entry32, handover_entry32
#              and handover_entry64 for those UEFI entries that are linked.
# Included from several directories; the first inclusion defines everything,
# with the settings in the cache so that every directory sees them.
get_property(_kimg_pipeline_done GLOBAL PROPERTY KIMG_PIPELINE_INCLUDED)
if(_kimg_pipeline_done)
    return()
endif()
set_property(GLOBAL PROPERTY KIMG_PIPELINE_INCLUDED TRUE)

# The version string's user, host and date are fixed at configure time, so
# rebuilding with the same configuration gives the same bytes.
include(${CMAKE_CURRENT_LIST_DIR}/BuildIdentity.cmake)

set(KIMG_PIPELINE_TOOLS ${PROJECT_SOURCE_DIR}/tools/pipeline CACHE INTERNAL "")

# The placeholder real-mode part, built once.
set(KIMG_SETUP_PLACEHOLDER_ELF ${CMAKE_BINARY_DIR}/images/setup-placeholder.elf CACHE INTERNAL "")
set(KIMG_SETUP_PLACEHOLDER_BIN ${CMAKE_BINARY_DIR}/images/setup-placeholder.bin CACHE INTERNAL "")
set(placeholder_obj ${CMAKE_BINARY_DIR}/images/setup-placeholder.o)
kimg_compile_by_hand(${placeholder_obj} SOURCE ${KIMG_PIPELINE_TOOLS}/placeholder_setup.S
    COMMAND ${CMAKE_C_COMPILER} -m32
    COMMENT "Placeholder real-mode setup: assembling")
add_custom_command(OUTPUT ${KIMG_SETUP_PLACEHOLDER_ELF} ${KIMG_SETUP_PLACEHOLDER_BIN}
    COMMAND ${CMAKE_LINKER} -m elf_i386 -static -nostdlib -Ttext=0 -e rm_entry --build-id=none
            ${placeholder_obj} -o ${KIMG_SETUP_PLACEHOLDER_ELF}
    COMMAND ${CMAKE_OBJCOPY} -O binary -j .text ${KIMG_SETUP_PLACEHOLDER_ELF} ${KIMG_SETUP_PLACEHOLDER_BIN}
    DEPENDS ${placeholder_obj}
    COMMENT "Placeholder real-mode setup"
    VERBATIM)
add_custom_target(setup_placeholder DEPENDS ${KIMG_SETUP_PLACEHOLDER_ELF} ${KIMG_SETUP_PLACEHOLDER_BIN})

function(kimg_make_payload variant)
    cmake_parse_arguments(P "" "KERNEL" "PACK_ARGS;DEPENDS" ${ARGN})
    if(NOT P_KERNEL)
        message(FATAL_ERROR "kimg_make_payload(${variant}): KERNEL is required")
    endif()
    set(deps ${P_DEPENDS} ${P_KERNEL})
    if(TARGET ${P_KERNEL})
        set(kernel $<TARGET_FILE:${P_KERNEL}>)
    else()
        set(kernel ${P_KERNEL})
    endif()
    set(dir ${CMAKE_BINARY_DIR}/images/${variant})
    add_custom_command(
        OUTPUT ${dir}/payload.S ${dir}/payload.bin ${dir}/payload_values.h ${dir}/manifest
               ${dir}/kernel.rel ${dir}/kernel.stripped
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND kreltab ${kernel} -o ${dir}/kernel.rel
        COMMAND ${CMAKE_OBJCOPY} --strip-all -R .comment --wildcard -R .rela* ${kernel} ${dir}/kernel.stripped
        COMMAND kpack --elf ${kernel} --stripped ${dir}/kernel.stripped --reltab ${dir}/kernel.rel
                --out-dir ${dir} ${P_PACK_ARGS}
        DEPENDS ${deps} kreltab kpack
        COMMENT "Payload ${variant}"
        VERBATIM)
    add_custom_target(payload.${variant}
        DEPENDS ${dir}/payload.S ${dir}/payload.bin ${dir}/payload_values.h ${dir}/manifest)
endfunction()

function(kimg_make_image variant)
    cmake_parse_arguments(I "PLACEHOLDER_SETUP" "PM_ELF;PM_BIN;SETUP_ELF;SETUP_BIN" "DEPENDS" ${ARGN})
    if(NOT I_PM_ELF OR NOT I_PM_BIN)
        message(FATAL_ERROR "kimg_make_image(${variant}): PM_ELF and PM_BIN are required")
    endif()
    set(deps ${I_DEPENDS})
    if(I_SETUP_ELF AND I_SETUP_BIN)
        set(setup_elf ${I_SETUP_ELF})
        set(setup_bin ${I_SETUP_BIN})
    elseif(NOT I_PLACEHOLDER_SETUP AND TARGET kimg_setup AND KIMG_SETUP_ELF AND KIMG_SETUP_BIN)
        # The real-mode setup of boot/setup.
        set(setup_elf ${KIMG_SETUP_ELF})
        set(setup_bin ${KIMG_SETUP_BIN})
        list(APPEND deps kimg_setup)
    else()
        set(setup_elf ${KIMG_SETUP_PLACEHOLDER_ELF})
        set(setup_bin ${KIMG_SETUP_PLACEHOLDER_BIN})
        list(APPEND deps setup_placeholder)
    endif()
    set(dir ${CMAKE_BINARY_DIR}/images/${variant})
    set(manifest_arg)
    if(TARGET payload.${variant})
        set(manifest_arg --manifest ${dir}/manifest)
        list(APPEND deps payload.${variant} ${dir}/manifest)
    endif()
    set(out ${dir}/bootimage)
    set(copy)
    set(outputs ${out})
    if(variant STREQUAL "default")
        set(copy COMMAND ${CMAKE_COMMAND} -E copy ${out} ${CMAKE_BINARY_DIR}/bootimage)
        list(APPEND outputs ${CMAKE_BINARY_DIR}/bootimage)
    endif()
    add_custom_command(OUTPUT ${outputs}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KIMG_SOURCE_DATE_EPOCH}
                KIMG_BUILD_USER=${KIMG_BUILD_USER} KIMG_BUILD_HOST=${KIMG_BUILD_HOST}
                $<TARGET_FILE:imgbuild> --setup-elf ${setup_elf} --setup-bin ${setup_bin}
                --pm-elf ${I_PM_ELF} --pm-bin ${I_PM_BIN} ${manifest_arg}
                --release ${KIMG_RELEASE} -o ${out}
        COMMAND $<TARGET_FILE:hdrcheck> --image ${out} --pm-elf ${I_PM_ELF} --setup-elf ${setup_elf}
                --release ${KIMG_RELEASE}
        ${copy}
        DEPENDS ${I_PM_ELF} ${I_PM_BIN} ${setup_elf} ${setup_bin} ${deps} imgbuild hdrcheck
        COMMENT "Boot image ${variant}"
        VERBATIM)
    add_custom_target(image.${variant} ALL DEPENDS ${outputs})
endfunction()
