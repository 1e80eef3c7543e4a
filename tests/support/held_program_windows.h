// The program held at one exact call of a Windows function, with the call
// stopper (tests/support/call_stopper.cpp) between the test and the program,
// so that a test acts in that very moment instead of hoping for the timing.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace test_support {

// One call of a Windows function that the program made, as the call stopper
// names it.
struct program_call {
    // "CreateFileW", "WriteFile", "FlushFileBuffers", "ReadFile",
    // "CloseHandle", "GetFileInformationByHandle", or
    // "SetFileInformationByHandle:<information class>" and
    // "GetFileInformationByHandleEx:<information class>", such as
    // "SetFileInformationByHandle:FileRenameInfoEx".
    std::string key;
    // Among the calls with this key, from 1.
    unsigned number = 0;
    // For CreateFileW, the path it was given, as UTF-8.
    std::string path;
    // For CloseHandle, the number of the CreateFileW call whose handle it
    // closes; 0 where it closes none of those.
    unsigned closes = 0;

    // "KEY#N", which names this call in a later run that goes the same way.
    std::string point() const { return key + "#" + std::to_string(number); }
};

// The renames that the program finds under the call stopper, which performs
// those with POSIX semantics as Windows documents them where asked to (see
// tests/support/posix_rename_emulation.h).
enum class rename_path {
    classic,                         // none with POSIX semantics, as under Wine itself
    posix,                           // with POSIX semantics, as on NTFS from Windows 10 1607 on
    posix_without_replacing,         // offered, but one that would replace a file is refused
                                     // as unsupported
    posix_without_replacing_denied,  // the same, refused with access denied
    posix_denied,                    // every one refused with access denied
};

// For a test's name.
std::string name_of(rename_path path);

inline void PrintTo(rename_path path, std::ostream* out) {
    *out << name_of(path);
}

// Runs the program as run_program does, under the call stopper, and gives the
// calls it made, in order.
std::vector<program_call> calls_of_a_run(const std::filesystem::path& folder,
                                         std::string_view input,
                                         rename_path path = rename_path::classic);

// The calls one to a line, as the call stopper logs them, for a failure's
// message.
std::string text_of(const std::vector<program_call>& calls);

// Whether the call renames a file over another: with POSIX semantics or the
// classic way.
bool is_rename(const program_call& call);

// Whether the call creates the file that takes the old one's place (it has the
// program's hidden temporary name).
bool creates_the_new_file(const program_call& call);

enum class call_moment { before_the_call, after_the_call };

// The exit status of the program when the test kills it.
inline constexpr int exit_status_of_a_kill = 1;

// A call at which the program is held, and when: right before it or right
// after it. (On Linux the fault injection library holds it: posix_program.h.)
struct held_call {
    program_call call;
    call_moment moment = call_moment::before_the_call;

    // "before KEY#N" or "after KEY#N", for the messages.
    std::string name() const {
        return (moment == call_moment::before_the_call ? "before " : "after ") + call.point();
    }
};

// A call that the call stopper fails with a Windows error instead of making
// it, as the system would fail it.
struct failed_call {
    program_call call;
    unsigned long error = 0;
};

class running_program;

// The program started as run_program starts it, to be held at one call or at
// several in turn (when the run reaches them).
class held_program {
  public:
    held_program(const std::filesystem::path& folder, std::string_view input, const held_call& at,
                 rename_path path = rename_path::classic);
    // Held at each of `calls` in turn (see go_on_until_held_again).
    held_program(const std::filesystem::path& folder, std::string_view input,
                 const std::vector<held_call>& calls, rename_path path = rename_path::classic,
                 const std::optional<failed_call>& failing = std::nullopt);
    // Ends the program if it still runs.
    ~held_program();
    held_program(const held_program&) = delete;
    held_program& operator=(const held_program&) = delete;

    // Whether the program is held at the call now: false once it has ended
    // without making it, or after `longest`.
    bool wait_until_held(std::chrono::milliseconds longest = std::chrono::seconds(30));

    // Lets the program go on until it is held at the next of its calls, and
    // whether it is held there now (as wait_until_held).
    bool go_on_until_held_again(std::chrono::milliseconds longest = std::chrono::seconds(30));

    // Each lets a held program go on as it says (a program that was never
    // held just runs on) and waits for its end.
    program_result go_on();
    // Ends it right at the call, as a kill does.
    program_result kill();
    // Delivers Ctrl+C right at the call, as Windows delivers it to a console
    // program, and lets it go on.
    program_result press_ctrl_c();

  private:
    // Tells the call stopper what to do with the held program, and waits for
    // the program's end.
    program_result go_on_with(std::string_view order);

    temporary_folder handshake_;
    std::unique_ptr<running_program> program_;
};

}  // namespace test_support
