# Who, where and when of a build, as the image's texts carry them (the
# version string and the build banner the entropy mixer hashes). Fixed at
# configure time and the same for every fresh build of one tree, so the image
# is reproducible:
#   KIMG_SOURCE_DATE_EPOCH  $SOURCE_DATE_EPOCH, else the last commit's time
#   KIMG_BUILD_USER         $KIMG_BUILD_USER, else $USER, else "builder"
#   KIMG_BUILD_HOST         $KIMG_BUILD_HOST, else the host name
#   KIMG_RELEASE            the release string (top-level CMakeLists.txt)
# kimg_build_date(<var> <format>) formats KIMG_SOURCE_DATE_EPOCH (UTC) with
# string(TIMESTAMP) codes.
include_guard(GLOBAL)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(KIMG_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE KIMG_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _kimg_git_rc ERROR_QUIET)
    if(NOT _kimg_git_rc EQUAL 0 OR KIMG_SOURCE_DATE_EPOCH STREQUAL "")
        set(KIMG_SOURCE_DATE_EPOCH 0)
    endif()
endif()
if(NOT KIMG_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH '${KIMG_SOURCE_DATE_EPOCH}' is not a number of seconds")
endif()
if(DEFINED ENV{KIMG_BUILD_USER})
    set(KIMG_BUILD_USER $ENV{KIMG_BUILD_USER})
elseif(DEFINED ENV{USER})
    set(KIMG_BUILD_USER $ENV{USER})
else()
    set(KIMG_BUILD_USER builder)
endif()
if(DEFINED ENV{KIMG_BUILD_HOST})
    set(KIMG_BUILD_HOST $ENV{KIMG_BUILD_HOST})
else()
    cmake_host_system_information(RESULT KIMG_BUILD_HOST QUERY HOSTNAME)
endif()
if(NOT KIMG_RELEASE)
    set(KIMG_RELEASE "6.7.8.2-veltrisano_05032024")
endif()
# In the cache: the guard lets only the first includer's scope run this file.
foreach(v KIMG_SOURCE_DATE_EPOCH KIMG_BUILD_USER KIMG_BUILD_HOST KIMG_RELEASE)
    set(${v} "${${v}}" CACHE INTERNAL "image build setting")
endforeach()

function(kimg_build_date var format)
    # string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH when that is
    # set; the environment is the process's, so it is put back as it was.
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(saved "$ENV{SOURCE_DATE_EPOCH}")
        set(ENV{SOURCE_DATE_EPOCH} ${KIMG_SOURCE_DATE_EPOCH})
        string(TIMESTAMP date "${format}" UTC)
        set(ENV{SOURCE_DATE_EPOCH} "${saved}")
    else()
        set(ENV{SOURCE_DATE_EPOCH} ${KIMG_SOURCE_DATE_EPOCH})
        string(TIMESTAMP date "${format}" UTC)
        unset(ENV{SOURCE_DATE_EPOCH})
    endif()
    set(${var} "${date}" PARENT_SCOPE)
endfunction()
