# Protected-mode entries, self-relocation and the main extraction sequence,
# plus the link of the protected-mode part.
kimg_objects(extract_entries image
    ${CMAKE_CURRENT_LIST_DIR}/head_32.S
    ${CMAKE_CURRENT_LIST_DIR}/head_64.S
    ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
kimg_use_asm_constants(extract_entries asm_offsets)

# Registered like every other image object, so the image-objects check sees
# exactly what the link takes.
kimg_image_objects(extract_entries)

set(KIMG_IMAGE_LD ${CMAKE_CURRENT_LIST_DIR}/image.ld CACHE INTERNAL "")
# Post-link check: only PC-relative relocations in the allocated sections.
set(KIMG_CHECK_PM_RELOCS ${CMAKE_CURRENT_LIST_DIR}/check_pm_relocs.py CACHE INTERNAL "")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KIMG_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")

# kimg_link_pm(<variant> [PAYLOAD_S <payload.S>] [DEPENDS <targets/files>...])
# Links every object library registered in KIMG_IMAGE_OBJLIBS (the entries
# and the subsystems' code; a test flavour may add its own stand-in for its
# own image only) and the variant's payload into
# ${CMAKE_BINARY_DIR}/images/<variant>/pm.elf and pm.bin (flat binary from
# _head to the end of the initialised data). Target: pm_<variant>. The link
# fails when the result would need a load-time fix-up (check_pm_relocs.py).
# Call it after every image object library was registered (boot/image.cmake).
function(kimg_link_pm variant)
    cmake_parse_arguments(P "" "PAYLOAD_S" "DEPENDS" ${ARGN})
    set(dir ${CMAKE_BINARY_DIR}/images/${variant})
    if(NOT P_PAYLOAD_S)
        set(P_PAYLOAD_S ${dir}/payload.S)
    endif()
    get_property(libs GLOBAL PROPERTY KIMG_IMAGE_OBJLIBS)
    list(REMOVE_DUPLICATES libs)
    set(objs)
    foreach(lib ${libs})
        list(APPEND objs $<TARGET_OBJECTS:${lib}>)
    endforeach()
    kimg_compile_by_hand(${dir}/payload.o SOURCE ${P_PAYLOAD_S}
        COMMAND ${CMAKE_C_COMPILER} -x assembler-with-cpp
        DEPENDS ${P_DEPENDS}
        COMMENT "Assembling the ${variant} payload")
    add_custom_command(OUTPUT ${dir}/pm.elf ${dir}/pm.bin
        COMMAND ${CMAKE_LINKER} -m elf_x86_64 -nostdlib -static --no-dynamic-linker --build-id=none
                -z noexecstack -z max-page-size=0x1000 --no-warn-rwx-segments
                --orphan-handling=error --emit-relocs -T ${KIMG_IMAGE_LD} -Map=${dir}/pm.map
                -o ${dir}/pm.elf ${objs} ${dir}/payload.o
        COMMAND ${KIMG_PYTHON} ${KIMG_CHECK_PM_RELOCS} ${dir}/pm.elf
        COMMAND ${CMAKE_OBJCOPY} -O binary ${dir}/pm.elf ${dir}/pm.bin
        DEPENDS ${libs} ${objs} ${dir}/payload.o ${KIMG_IMAGE_LD} ${KIMG_CHECK_PM_RELOCS}
        COMMENT "Linking the ${variant} protected-mode part"
        COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(pm_${variant} DEPENDS ${dir}/pm.elf ${dir}/pm.bin)
endfunction()
