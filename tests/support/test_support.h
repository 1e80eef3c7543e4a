// What the end-to-end tests need from the system: running the program in a
// folder, and the few file operations that differ between Linux and Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The prompt with which the program closes every run, waiting for Enter.
inline constexpr std::string_view closing_prompt = "Нажми Enter что бы закрыть окно...";

// The program under test: the one built beside the test program, or the one
// that HAND_HISTORY_PROGRAM names (an older build, to show that a test finds
// a fault there).
std::filesystem::path program_path();

struct program_result {
    // The exit code, or -1 where the program did not exit by itself.
    int exit_status = -1;
    // Linux: the signal that ended the program, 0 where it exited.
    int signal = 0;
    std::string output;  // standard output, as bytes
};

// Runs the program with `folder` as its working directory, `input` on its
// standard input (closed after it) and its standard output captured. (On
// Linux, posix_program.h starts it in more ways, all through the same code.)
program_result run_program(const std::filesystem::path& folder, std::string_view input,
                           const std::vector<std::string>& arguments = {});

// A fresh, empty folder that is removed with everything in it.
class temporary_folder {
  public:
    temporary_folder();
    ~temporary_folder();
    temporary_folder(const temporary_folder&) = delete;
    temporary_folder& operator=(const temporary_folder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Whether the name is in its folder (a link's own name, wherever it leads).
bool name_exists(const std::filesystem::path& file);

// Makes a file read-only the way the system marks it (mode bits on Linux, the
// read-only attribute on Windows), or writable again.
void set_read_only(const std::filesystem::path& file, bool read_only);

}  // namespace test_support
