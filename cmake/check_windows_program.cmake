cmake_minimum_required(VERSION 3.25)
# Fails unless PROGRAM imports nothing but Windows' own DLLs, carries a
# manifest that makes it aware of long paths, an icon, and a version resource
# with the product name, VERSION, the company and copyright fields for
# SOURCE_YEAR (the year of the commit), and the commit it was built from:
# SOURCE_COMMIT, the full hash ("-modified" after it for a tree with changes),
# or "unknown" (also when not given), which leaves the commit out of the
# product version.
# Usage: cmake -DOBJDUMP=... -DPROGRAM=... -DVERSION=... -DSOURCE_YEAR=...
#              [-DSOURCE_COMMIT=...] -P check_windows_program.cmake
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${OBJDUMP} could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
if(NOT imports)
    message(FATAL_ERROR "no imports found in ${PROGRAM}")
endif()
set(windows_own kernel32.dll msvcrt.dll user32.dll advapi32.dll shell32.dll ntdll.dll ucrtbase.dll)
foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" name "${import}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" name)
    message(STATUS "imports ${name}")
    if(NOT name IN_LIST windows_own AND NOT name MATCHES "^api-ms-win-")
        message(FATAL_ERROR "${PROGRAM} imports ${name}, which is not part of Windows")
    endif()
endforeach()

# Version strings are UTF-16 in the resource, each a key and its value, both
# ending in a zero character, with one more after the key when needed to
# align the value on 4 bytes.
function(utf16_hex text result)
    string(HEX "${text}" hex)
    string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
    set(${result} "${hex}" PARENT_SCOPE)
endfunction()
file(READ ${PROGRAM} program_bytes HEX)
function(require_version_string key value)
    utf16_hex("${key}" key_hex)
    utf16_hex("${value}" value_hex)
    foreach(padding "" "0000")
        string(FIND "${program_bytes}" "${key_hex}0000${padding}${value_hex}0000" at)
        if(NOT at EQUAL -1)
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "the version resource of ${PROGRAM} lacks ${key} \"${value}\"")
endfunction()

if(NOT DEFINED SOURCE_COMMIT OR SOURCE_COMMIT STREQUAL "")
    set(SOURCE_COMMIT unknown)
endif()
set(product_version "${VERSION}")
if(NOT SOURCE_COMMIT STREQUAL "unknown")
    if(NOT SOURCE_COMMIT MATCHES "^[0-9a-f]+(-modified)?$")
        message(FATAL_ERROR "SOURCE_COMMIT \"${SOURCE_COMMIT}\" is no commit hash")
    endif()
    string(APPEND product_version " (commit ${SOURCE_COMMIT})")
endif()
require_version_string("ProductName" "hand_history_repair")
require_version_string("FileVersion" "${VERSION}")
require_version_string("ProductVersion" "${product_version}")
require_version_string("SourceCommit" "${SOURCE_COMMIT}")
include(${CMAKE_CURRENT_LIST_DIR}/copyright.cmake)
hand_history_repair_copyright("${SOURCE_YEAR}" company copyright)
require_version_string("CompanyName" "${company}")
require_version_string("LegalCopyright" "${copyright}")
message(STATUS "version resource holds hand_history_repair ${product_version}")

# The application manifest, which makes the program aware of long paths.
string(HEX "<ws2:longPathAware>true</ws2:longPathAware>" long_path_aware)
string(FIND "${program_bytes}" "${long_path_aware}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} carries no manifest that makes it aware of long paths")
endif()
message(STATUS "manifest: aware of long paths")

# The icon: an icon group (resource type 14) and its images (type 3), at the
# top level of the resource directory.
foreach(type "0*e;icon group" "0*3;icon image")
    list(GET type 0 id)
    list(GET type 1 what)
    if(NOT dump MATCHES "\n[0-9a-f]+   Entry: ID: 0x${id},")
        message(FATAL_ERROR "${PROGRAM} carries no ${what}")
    endif()
endforeach()
message(STATUS "icon: carried")
