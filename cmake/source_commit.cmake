# Sets HAND_HISTORY_REPAIR_SOURCE_COMMIT to the full hash of the commit the
# source tree is checked out at, followed by "-modified" when a tracked file
# differs from that commit, or to "unknown" when the tree is not a git
# checkout of its own or git is missing; and HAND_HISTORY_REPAIR_SOURCE_YEAR
# to the year (UTC) of that commit, or else of SOURCE_DATE_EPOCH or of the
# build. Worked out when CMake configures; the release script configures
# afresh for every build.
set(HAND_HISTORY_REPAIR_SOURCE_COMMIT unknown)
string(TIMESTAMP HAND_HISTORY_REPAIR_SOURCE_YEAR "%Y" UTC)
find_package(Git QUIET)
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE checkout_root OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_failed ERROR_QUIET)
    # A source tree unpacked inside some other repository is no checkout.
    if(NOT git_failed)
        file(REAL_PATH "${checkout_root}" checkout_root)
        file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_root)
    endif()
    if(NOT git_failed AND checkout_root STREQUAL source_root)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify HEAD^{commit}
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE git_failed ERROR_QUIET)
        # Untracked files do not count: the build uses none.
        execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks status --porcelain
                                --untracked-files=no
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE status_failed ERROR_QUIET)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE time_failed ERROR_QUIET)
        if(NOT git_failed AND NOT status_failed AND NOT time_failed)
            set(HAND_HISTORY_REPAIR_SOURCE_COMMIT ${commit})
            # The year of an epoch time: CMake formats SOURCE_DATE_EPOCH's.
            set(build_epoch "$ENV{SOURCE_DATE_EPOCH}")
            set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
            string(TIMESTAMP HAND_HISTORY_REPAIR_SOURCE_YEAR "%Y" UTC)
            set(ENV{SOURCE_DATE_EPOCH} "${build_epoch}")
            if(NOT changes STREQUAL "")
                string(APPEND HAND_HISTORY_REPAIR_SOURCE_COMMIT "-modified")
            endif()
        endif()
    endif()
endif()
message(STATUS "Source commit: ${HAND_HISTORY_REPAIR_SOURCE_COMMIT}")
