# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# Another MinGW-w64 is named on the command line, with the standard cache
# variables: -DCMAKE_CXX_COMPILER=... -DCMAKE_RC_COMPILER=...
# -DCMAKE_FIND_ROOT_PATH=...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
foreach(setting "CMAKE_C_COMPILER;x86_64-w64-mingw32-gcc-posix"
                "CMAKE_CXX_COMPILER;x86_64-w64-mingw32-g++-posix"
                "CMAKE_RC_COMPILER;x86_64-w64-mingw32-windres"
                "CMAKE_FIND_ROOT_PATH;/usr/x86_64-w64-mingw32")
    list(GET setting 0 variable)
    list(GET setting 1 debian_default)
    if(NOT DEFINED CACHE{${variable}} AND NOT DEFINED ${variable})
        set(${variable} ${debian_default})
    endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Wine, through a script that tries again a start that Wine fails.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine_emulator.sh)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
