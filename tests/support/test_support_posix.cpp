/*
 * Finds the program under test, passes its runs on to the launcher of posix_program.h, and handles
 * the tests' temporary folders, name checks and mode bits through system calls.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/posix_program.h"
#include "tests/support/test_support.h"

namespace test_support {

std::filesystem::path program_path() {
    if (const char* other = std::getenv("HAND_HISTORY_PROGRAM"); other != nullptr && *other) {
        return other;
    }
    // Where the variable is unset or empty: the link gives the running test program's own path,
    // whatever the working directory is.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hand_history_repair";
}

program_result run_program(const std::filesystem::path& folder, std::string_view input,
                           const std::vector<std::string>& arguments) {
    program_launch launch;
    launch.input = input;
    launch.arguments = arguments;
    return run_program(folder, launch);
}

temporary_folder::temporary_folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "hand_history_test-XXXXXX").string();
    // mkdtemp writes the name it chose over the six X in place, so it needs a writable string,
    // which then holds the folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    path_ = pattern;
}

temporary_folder::~temporary_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool name_exists(const std::filesystem::path& file) {
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0;
}

void set_read_only(const std::filesystem::path& file, bool read_only) {
    ::chmod(file.c_str(), read_only ? 0444 : 0644);
}

}  // namespace test_support
