# GoogleTest from Debian's packages: the installed libraries for native builds,
# the packaged source for cross builds.
if(CMAKE_CROSSCOMPILING)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # The packaged source defines GTest::gtest and GTest::gtest_main itself.
else()
    find_package(GTest REQUIRED)
endif()
include(GoogleTest)
