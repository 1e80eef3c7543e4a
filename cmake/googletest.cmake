# GoogleTest from Debian's packages by default: the installed libraries for
# native builds, the packaged source for cross builds (elsewhere, point
# HAND_HISTORY_REPAIR_GOOGLETEST_SOURCE at a GoogleTest source tree).
set(HAND_HISTORY_REPAIR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's source tree, built with the program in a cross build")
if(CMAKE_CROSSCOMPILING)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${HAND_HISTORY_REPAIR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest
                     EXCLUDE_FROM_ALL)
    # The source defines GTest::gtest and GTest::gtest_main itself.
else()
    find_package(GTest REQUIRED)
endif()
include(GoogleTest)
