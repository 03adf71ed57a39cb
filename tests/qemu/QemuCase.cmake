# End-to-end boot cases under QEMU. Include this file from any CMakeLists.txt
# (it guards itself) and register cases with
#
#   kimg_qemu_case(<name>
#       [IMAGE <bootimage>]            default: ${CMAKE_BINARY_DIR}/bootimage
#       [LOADER_OPTS "<opts>"]         test loader options (before the --)
#       [CMDLINE "<kernel cmdline>"]   after the --
#       [TIMEOUT <seconds>]            default 60
#       [HALT] [SILENT]                expect a lasting halt (SILENT: no serial
#                                      output after the loader's hand-off)
#       [HALT_IP <lo>:<hi>]            the halted instruction pointer's range
#       [EXPECT <regex>...] [REJECT <regex>...]   on COM1
#       [TK <key>=<value>...]          test-kernel report lines
#       [VGA <regex>...]               on the text screen (HALT cases; rows
#                                      right-trimmed and joined by line feeds)
#       [VGA_REJECT <regex>...]        must not be on the text screen
#       [CPU <model,props>] [MEMORY <size>] [MODULES <file>...]
#       [QEMU_ARGS <word>...] [LABELS <label>...])
#
# The CTest name is qemu.<name>, labelled `qemu`. Without HALT a case passes
# only on the test kernel's "TK PASS" and QEMU exit status 99.
# Every includer gets the interpreter in its own scope (some cases call it
# directly), whichever directory came first.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include_guard(GLOBAL)

# Global (cache) values: the guard means only the first includer's directory
# scope runs this file, and every other scope must still see them.
set(KIMG_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")
find_program(KIMG_QEMU qemu-system-x86_64)
set(KIMG_QEMU_RUNNER ${CMAKE_CURRENT_LIST_DIR}/qemu_case.py CACHE INTERNAL "")
set(KIMG_TESTLDR ${CMAKE_BINARY_DIR}/tests/loader/testldr.elf CACHE INTERNAL "")

# A case left out for want of a tool says so, one line each, on stderr: the
# configure step of `make test` keeps only that.
function(kimg_qemu_case_dropped name why)
    message(NOTICE "${why}: qemu.${name} not registered")
endfunction()

function(kimg_qemu_case name)
    cmake_parse_arguments(Q "HALT;SILENT"
        "IMAGE;LOADER_OPTS;CMDLINE;TIMEOUT;CPU;MEMORY;HALT_IP"
        "EXPECT;REJECT;TK;VGA;VGA_REJECT;MODULES;QEMU_ARGS;LABELS" ${ARGN})
    if(NOT KIMG_QEMU)
        kimg_qemu_case_dropped(${name} "qemu-system-x86_64 not found")
        return()
    endif()
    if(NOT Q_IMAGE)
        set(Q_IMAGE ${CMAKE_BINARY_DIR}/bootimage)
    endif()
    if(NOT Q_TIMEOUT)
        set(Q_TIMEOUT 60)
    endif()
    set(args --name ${name} --qemu ${KIMG_QEMU} --loader ${KIMG_TESTLDR}
        --image ${Q_IMAGE} --outdir ${CMAKE_BINARY_DIR}/qemu-cases
        --timeout ${Q_TIMEOUT} --loader-opts "${Q_LOADER_OPTS}" --cmdline "${Q_CMDLINE}")
    if(Q_HALT)
        list(APPEND args --halt)
    endif()
    if(Q_SILENT)
        list(APPEND args --silent)
    endif()
    if(Q_HALT_IP)
        list(APPEND args --halt-ip ${Q_HALT_IP})
    endif()
    if(Q_CPU)
        list(APPEND args --cpu ${Q_CPU})
    endif()
    if(Q_MEMORY)
        list(APPEND args --memory ${Q_MEMORY})
    endif()
    foreach(opt EXPECT REJECT TK VGA VGA_REJECT MODULES QEMU_ARGS)
        string(TOLOWER ${opt} flag)
        string(REPLACE "_" "-" flag ${flag})
        if(opt STREQUAL "MODULES")
            set(flag module)
        elseif(opt STREQUAL "QEMU_ARGS")
            set(flag qemu-arg)
        endif()
        foreach(v ${Q_${opt}})
            list(APPEND args --${flag}=${v})
        endforeach()
    endforeach()
    add_test(NAME qemu.${name} COMMAND ${KIMG_PYTHON} ${KIMG_QEMU_RUNNER} ${args})
    # A little slack over the runner's own deadline so it, not CTest, reports.
    math(EXPR ctest_timeout "${Q_TIMEOUT} + 30")
    set_tests_properties(qemu.${name} PROPERTIES
        LABELS "qemu;${Q_LABELS}" TIMEOUT ${ctest_timeout})
endfunction()

# Cases under OVMF, the 64-bit UEFI firmware of the ovmf package:
#
#   kimg_ovmf_case(<name>
#       [IMAGE <bootimage>] [ROAD kernel|esp|app] [APP <efi app>]
#       [CMDLINE "<-append text>"] [CODE <file>] [VARS <file>] [SECURE]
#       [SIGN <key>:<cert>] [BOOTS <n>] [DIFFER <key>...] [SAME <key>...]
#       [IA32]                         the 32-bit OVMF of the ovmf-ia32 package
#                                      (its code image, SMM, secure pflash;
#                                      road app boots BOOTIA32.EFI)
#       [UNTIL <regex>]                end the boot on this serial text; no
#                                      test-kernel verdict (EXPECT/REJECT judge)
#       [TK <key>=<value>...] [EXPECT <regex>...] [REJECT <regex>...]
#       [CPU <model>] [MEMORY <size>] [QEMU_ARGS <word>...] [TIMEOUT <s>]
#       [RAMDISK <bytes>] [ESP_RAMDISK <bytes>...] [TPM] [TPM_DIGESTS]
#       [DEPENDS <target>...])
#
# CTest name qemu.<name>, label `qemu`; passes on "TK PASS", exit status 99
# and every TK value, on each of the BOOTS boots (or, with UNTIL, on the
# serial expectations alone).
set(KIMG_OVMF_RUNNER ${CMAKE_CURRENT_LIST_DIR}/ovmf_case.py CACHE INTERNAL "")
if(EXISTS /usr/share/OVMF/OVMF_CODE_4M.fd)
    set(KIMG_OVMF TRUE CACHE INTERNAL "")
endif()

function(kimg_ovmf_case name)
    cmake_parse_arguments(O "SECURE;TPM;TPM_DIGESTS;IA32"
        "IMAGE;ROAD;APP;CMDLINE;CODE;VARS;SIGN;BOOTS;CPU;MEMORY;TIMEOUT;UNTIL;RAMDISK"
        "DIFFER;SAME;TK;EXPECT;REJECT;QEMU_ARGS;DEPENDS;ESP_RAMDISK" ${ARGN})
    if(NOT KIMG_QEMU OR NOT KIMG_OVMF)
        kimg_qemu_case_dropped(${name} "QEMU or OVMF missing")
        return()
    endif()
    if(NOT O_IMAGE)
        set(O_IMAGE ${CMAKE_BINARY_DIR}/bootimage)
    endif()
    if(NOT O_TIMEOUT)
        set(O_TIMEOUT 90)
    endif()
    if(NOT O_BOOTS)
        set(O_BOOTS 1)
    endif()
    set(args --name ${name} --qemu ${KIMG_QEMU} --image ${O_IMAGE}
        --outdir ${CMAKE_BINARY_DIR}/qemu-cases --timeout ${O_TIMEOUT} --boots ${O_BOOTS}
        "--cmdline=${O_CMDLINE}")
    foreach(opt ROAD APP CODE VARS SIGN CPU MEMORY UNTIL RAMDISK)
        if(O_${opt})
            string(TOLOWER ${opt} flag)
            list(APPEND args --${flag} ${O_${opt}})
        endif()
    endforeach()
    if(O_SECURE)
        list(APPEND args --secure)
    endif()
    if(O_IA32)
        if(NOT EXISTS /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd)
            kimg_qemu_case_dropped(${name} "32-bit OVMF missing")
            return()
        endif()
        list(APPEND args --ia32)
    endif()
    if(O_TPM)
        list(APPEND args --tpm)
    endif()
    if(O_TPM_DIGESTS)
        list(APPEND args --tpm-digests)
    endif()
    foreach(opt DIFFER SAME TK EXPECT REJECT QEMU_ARGS ESP_RAMDISK)
        string(TOLOWER ${opt} flag)
        string(REPLACE "_" "-" flag ${flag})
        if(opt STREQUAL "QEMU_ARGS")
            set(flag qemu-arg)
        endif()
        foreach(v ${O_${opt}})
            list(APPEND args --${flag}=${v})
        endforeach()
    endforeach()
    add_test(NAME qemu.${name} COMMAND ${KIMG_PYTHON} ${KIMG_OVMF_RUNNER} ${args})
    math(EXPR ctest_timeout "${O_TIMEOUT} * ${O_BOOTS} + 30")
    set_tests_properties(qemu.${name} PROPERTIES LABELS "qemu;efistub" TIMEOUT ${ctest_timeout})
endfunction()
