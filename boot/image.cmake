# The image link, in three steps: the payload (kimg_make_payload), the
# protected-mode link of the image's code with that payload (kimg_link_pm)
# and the image file with its headers (kimg_make_image). Included last by the
# top-level CMakeLists.txt, after every image object library registered.
include(${PROJECT_SOURCE_DIR}/cmake/ImagePipeline.cmake)

# ---- payload of the default image: the test kernel proper -----------------
if(TARGET testkern.default)
    kimg_make_payload(default KERNEL testkern.default)
endif()

# ==== protected-mode link (entries) ========================================
# kimg_boot_image(<variant> [KERNEL <elf or target>] [PACK_ARGS ...] [KERNEL_ARGS ...])
#   chains payload -> protected-mode link -> image into
#   ${CMAKE_BINARY_DIR}/images/<variant>/bootimage (target image.<variant>).
#   KERNEL_ARGS build a test kernel of the variant's own (kimg_test_kernel
#   arguments, e.g. PAD_KIB 40960); otherwise KERNEL, default testkern.default.
#   PACK_ARGS go to the payload packer (its variant options).
function(kimg_boot_image variant)
    cmake_parse_arguments(B "" "KERNEL" "PACK_ARGS;KERNEL_ARGS" ${ARGN})
    if(NOT TARGET payload.${variant})
        if(B_KERNEL_ARGS)
            kimg_test_kernel(${variant} ${B_KERNEL_ARGS})
            set(kernel testkern.${variant})
        elseif(B_KERNEL)
            set(kernel ${B_KERNEL})
        else()
            set(kernel testkern.default)
        endif()
        kimg_make_payload(${variant} KERNEL ${kernel} PACK_ARGS ${B_PACK_ARGS})
    endif()
    kimg_link_pm(${variant} DEPENDS payload.${variant})
    set(dir ${CMAKE_BINARY_DIR}/images/${variant})
    kimg_make_image(${variant} PM_ELF ${dir}/pm.elf PM_BIN ${dir}/pm.bin DEPENDS pm_${variant})
endfunction()

if(TARGET testkern.default AND COMMAND kimg_link_pm)
    # The default image: ${CMAKE_BINARY_DIR}/bootimage.
    kimg_boot_image(default)
    # Variants for the end-to-end cases of the fatal stops and the in-place
    # decode of a realistic size (tests/qemu).
    kimg_boot_image(corrupt PACK_ARGS --corrupt-at 4096)
    kimg_boot_image(crc64 PACK_ARGS --check crc64)
    kimg_boot_image(notelf PACK_ARGS --not-elf)
    kimg_boot_image(palign PACK_ARGS --palign 0x1000)
    kimg_boot_image(paddr0 PACK_ARGS --paddr 0)
    kimg_boot_image(big KERNEL_ARGS PAD_KIB 40960)
    # The test kernel that loads and runs modules in ring 0 (tests/kernel/modules).
    if(TARGET testkern.modules)
        kimg_boot_image(modules KERNEL testkern.modules)
    endif()

    # For KIMG_QEMU.
    include(${PROJECT_SOURCE_DIR}/tests/qemu/QemuCase.cmake)
    # `make run`: the default image booted by QEMU's own boot-protocol loader
    # on SeaBIOS (the real-mode road), the way a user boots it.
    if(KIMG_QEMU)
        add_custom_target(run
            COMMAND sh ${PROJECT_SOURCE_DIR}/tests/qemu/run_bios.sh ${KIMG_QEMU}
                    ${CMAKE_BINARY_DIR}/bootimage
            DEPENDS image.default
            USES_TERMINAL VERBATIM)
        # `make run FIRMWARE=uefi`: the same image started by OVMF as a UEFI
        # application.
        add_custom_target(run_uefi
            COMMAND sh ${PROJECT_SOURCE_DIR}/tests/qemu/run_uefi.sh ${KIMG_QEMU}
                    ${CMAKE_BINARY_DIR}/bootimage
            DEPENDS image.default
            USES_TERMINAL VERBATIM)
    endif()
endif()
# ==== end of the protected-mode link section ================================

# ---- pipeline tests that use the images above -------------------------------
if(TARGET pipeline_unpack_test AND TARGET image.big)
    add_dependencies(pipeline_unpack_test image.big)
endif()
