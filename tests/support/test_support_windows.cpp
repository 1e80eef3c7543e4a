/*
 * Runs the program under test as a child process on pipes and gives the tests its exit status and
 * output, alone or under the call stopper, which logs its calls or halts it at chosen ones. Each
 * run is a running_program: it owns a child_process and a thread that feeds the input and gathers
 * the output until finish joins it. A held_program adds a handshake folder in which the files
 * "held" and "go" pass control back and forth, so a test waits for the hold, acts, then lets the
 * program go on. The rest prepares and inspects folders, attributes and access lists.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "platform/owned.h"
#include "platform/windows/wide_text.h"
#include "tests/support/handshake_windows.h"
#include "tests/support/held_program_windows.h"
#include "tests/support/process_start_windows.h"
#include "tests/support/test_support.h"
#include "tests/support/test_support_windows.h"

namespace test_support {
namespace {

using platform::windows::utf8_from_wide;
using platform::windows::wide_from_utf8;

// Memory that a security call gave the caller, freed with LocalFree.
struct local_memory_traits {
    using value_type = void*;
    static void* invalid() { return nullptr; }
    static bool valid(void* memory) { return memory != nullptr; }
    static void close(void* memory) { LocalFree(memory); }
};
using local_memory = platform::owned<local_memory_traits>;

// Adds the quotes but escapes nothing: the argument must hold no quote and must not end in a
// backslash, which the usual argument parsing would take as escaping the closing quote.
std::wstring quoted(const std::wstring& argument) {
    return L"\"" + argument + L"\"";
}

}  // namespace

std::filesystem::path test_tools_folder() {
    // 32768 characters hold the longest path Windows allows. The length returned leaves out the
    // terminating null, so the resize cuts the text exactly; a failure returns 0 and gives an
    // empty path.
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    return std::filesystem::path(self).parent_path();
}

std::filesystem::path program_path() {
    // A variable that is set but empty counts as unset.
    if (const wchar_t* other = _wgetenv(L"HAND_HISTORY_PROGRAM"); other != nullptr && *other) {
        return other;
    }
    return test_tools_folder() / L"hand_history_repair.exe";
}

child_process::child_process(std::wstring command_line, const std::filesystem::path& folder) {
    // Both pipes are created inheritable at both ends, because the child can use its ends only if
    // it inherits them; the test's own ends lose the flag further down.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE ends[4] = {};
    const bool piped = CreatePipe(&ends[0], &ends[1], &inheritable, 0) != 0 &&
                       CreatePipe(&ends[2], &ends[3], &inheritable, 0) != 0;
    // All four ends get an owner before the check, so that a first pipe is closed again when the
    // second cannot be made. Index 0 reads what 1 writes, and 2 reads what 3 writes.
    const handle input_read(ends[0]);
    input = handle(ends[1]);
    output = handle(ends[2]);
    const handle output_write(ends[3]);
    if (!piped) {
        throw std::runtime_error("CreatePipe: error " + std::to_string(GetLastError()));
    }
    // Without this the child would inherit the writing end of its own input, and closing the
    // test's copy would never show it the end of that input.
    SetHandleInformation(input.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input_read.get();
    startup.hStdOutput = output_write.get();
    startup.hStdError = output_write.get();
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, so it gets the buffer of the by-value copy.
    // A null folder starts the child in the test's current one.
    if (!start_process(command_line.data(), CREATE_NO_WINDOW,
                       folder.empty() ? nullptr : folder.c_str(), startup, started)) {
        throw std::runtime_error("CreateProcessW: error " + std::to_string(GetLastError()));
    }
    process = handle(started.hProcess);
    const handle thread(started.hThread);
    // The child's ends go here: only the child holds them now, so its
    // output ends with it.
}

// A program started in `folder`, with `input` on its standard input (closed
// after it) and its standard output and error captured. A thread of its own
// writes the input and reads the output, so that the caller may act while
// the program runs.
class running_program {
  public:
    running_program(std::wstring command_line, const std::filesystem::path& folder,
                    std::string_view input)
        : input_(input), child_(std::move(command_line), folder) {
        // Started in the body, once every member exists: talk uses input_, child_ and output_ from
        // its first moment.
        talker_ = std::thread([this] { talk(); });
    }
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;
    ~running_program() {
        // The process has to be gone before the join, since talk reads until the output pipe
        // closes. This also completes what finish leaves behind when it throws: a process still
        // ending and a thread not yet joined.
        if (!ended()) {
            TerminateProcess(child_.process.get(), 1);
            WaitForSingleObject(child_.process.get(), INFINITE);
        }
        if (talker_.joinable()) {
            talker_.join();
        }
    }

    bool ended() const { return WaitForSingleObject(child_.process.get(), 0) == WAIT_OBJECT_0; }

    // Waits for the program's end; one that runs longer than `longest` is
    // ended, and that is an error.
    program_result finish(DWORD longest_milliseconds = INFINITE) {
        if (WaitForSingleObject(child_.process.get(), longest_milliseconds) != WAIT_OBJECT_0) {
            TerminateProcess(child_.process.get(), 1);
            throw std::runtime_error("the program did not end in time and was ended");
        }
        // The join comes before output_ is touched, because until then the thread may still be
        // appending the last bytes. It also makes finish a call for one time only: a second join
        // would throw.
        talker_.join();
        program_result result;
        DWORD exit_code = 0;
        GetExitCodeProcess(child_.process.get(), &exit_code);
        result.exit_status = static_cast<int>(exit_code);
        result.output = std::move(output_);
        return result;
    }

  private:
    void talk() {
        // A program that ended before reading its input shows it in its output.
        std::ignore = platform::windows::write_all(child_.input.get(), input_);
        // Closing the pipe is what tells the program that its input is complete; a program reading
        // to the end would otherwise wait forever, and so would the loop below.
        child_.input = handle();
        char buffer[65536];
        DWORD got = 0;
        // Once no writer is left and the pipe is drained, ReadFile fails, which is the normal way
        // out of the loop.
        while (ReadFile(child_.output.get(), buffer, sizeof buffer, &got, nullptr) != 0 &&
               got > 0) {
            output_.append(buffer, got);
        }
    }

    std::string input_;
    child_process child_;
    std::string output_;
    std::thread talker_;
};

program_result run_program(const std::filesystem::path& folder, std::string_view input,
                           const std::vector<std::string>& arguments) {
    std::wstring command_line = quoted(program_path().native());
    for (const std::string& argument : arguments) {
        command_line += L" " + quoted(wide_from_utf8(argument));
    }
    // The temporary lives to the end of the statement, so finish has returned its result before
    // the destructor runs. No time limit applies here, unlike the runs under the call stopper.
    return running_program(command_line, folder, input).finish();
}

temporary_folder::temporary_folder() {
    static unsigned counter = 0;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Process, tick count and counter together make the name, and the counter grows with each
        // attempt, so a retry within the same tick still tries another name.
        const std::filesystem::path candidate =
            base / (L"hand_history_test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                    std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter));
        // CreateDirectoryW fails on a name that exists, so success means that the folder is new
        // and belongs to this object alone.
        if (CreateDirectoryW(candidate.c_str(), nullptr) != 0) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("CreateDirectoryW");
}

temporary_folder::~temporary_folder() {
    // Read-only files first made writable, or they would stay.
    std::error_code error;
    // The overloads that take an error code are used because an exception leaving a destructor
    // would end the test program. If the walk stops early, the removal is still tried.
    for (auto entry = std::filesystem::recursive_directory_iterator(path_, error);
         !error && entry != std::filesystem::recursive_directory_iterator();
         entry.increment(error)) {
        SetFileAttributesW(entry->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(path_, error);
}

bool name_exists(const std::filesystem::path& file) {
    // Asks for attributes without opening the file, so a folder counts too. Any failure reads as
    // absence, including one for lack of access.
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void set_read_only(const std::filesystem::path& file, bool read_only) {
    // Sets the whole attribute set, not one bit: a hidden or archive mark on the file is lost
    // either way.
    SetFileAttributesW(file.c_str(), read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}

std::wstring access_list_of(const std::filesystem::path& file) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"(unreadable)";
    }
    // Taken over only after the call succeeded; the early return above has nothing to free.
    const local_memory owned_descriptor(descriptor);
    wchar_t* text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) == 0) {
        return L"(unconvertible)";
    }
    const local_memory owned_text(text);
    // The returned string is copied from the text before owned_text frees it.
    return text;
}

DWORD set_access_list(const std::filesystem::path& file, const std::wstring& list) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(list.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr) == 0) {
        return GetLastError();
    }
    const local_memory owned_descriptor(descriptor);
    // GetLastError is evaluated before owned_descriptor is destroyed, so LocalFree cannot change
    // the error that is returned.
    return SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0
               ? ERROR_SUCCESS
               : GetLastError();
}

std::wstring running_user_sid() {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
        // "OW" is the SDDL alias for the owner's rights, so the fallback still fits wherever a
        // list expects an identifier.
        return L"OW";
    }
    const platform::windows::handle owned_token(token);
    // Holds a TOKEN_USER with the identifier it points to right behind it. An identifier takes at
    // most 68 bytes (8 and 15 parts of 4), so 256 is ample; the alignment is needed for the cast
    // below.
    alignas(TOKEN_USER) unsigned char user[256];
    DWORD size = 0;
    wchar_t* text = nullptr;
    if (GetTokenInformation(token, TokenUser, user, sizeof user, &size) == 0 ||
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text) == 0) {
        return L"OW";
    }
    const local_memory owned_text(text);
    return text;
}

std::optional<std::wstring> everybody_may_write(const std::filesystem::path& file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The owner pointer leads into this descriptor, so the descriptor must live until the
    // identifier has been converted to text.
    const local_memory owned_descriptor(descriptor);
    wchar_t* owner_text = nullptr;
    if (ConvertSidToStringSidW(owner, &owner_text) == 0) {
        return std::nullopt;
    }
    const local_memory owned_text(owner_text);
    // Three allowing entries: full access (FA) for the system (SY) and for the owner's identifier,
    // read and write (FRFW) for everybody (WD).
    return L"D:(A;;FA;;;SY)(A;;FA;;;" + std::wstring(owner_text) + L")(A;;FRFW;;;WD)";
}

// ---- The program held at a call ------------------------------------------------

namespace {

std::filesystem::path call_stopper_path() {
    return test_tools_folder() / L"call_stopper.exe";
}

// Longer than any run of the program in a test; shorter than the minute for
// which the call stopper holds a program that nobody lets go.
constexpr DWORD longest_run_milliseconds = 45'000;

void put_file(const std::filesystem::path& path, std::string_view text) {
    if (!put_whole_file(path.native(), text)) {
        throw std::runtime_error("cannot create " + utf8_from_wide(path.native()));
    }
}

// The call stopper's option for the renames it offers.
std::wstring option_for(rename_path path) {
    // Each option brings its own leading space and can be appended as it is; the classic path adds
    // nothing to the command line.
    switch (path) {
        case rename_path::posix:
            return L" --posix-renames offered";
        case rename_path::posix_without_replacing:
            return L" --posix-renames without-replacing";
        case rename_path::posix_without_replacing_denied:
            return L" --posix-renames without-replacing-denied";
        case rename_path::posix_denied:
            return L" --posix-renames denied";
        case rename_path::classic:
            break;
    }
    return L"";
}

// What the call stopper says of itself goes to the output it shares with the
// program, after its name.
bool call_stopper_complained(const program_result& result) {
    return result.output.find("call_stopper:") != std::string::npos;
}

}  // namespace

std::string name_of(rename_path path) {
    // The classic path leaves the switch for the last return, so a value outside the enumerators
    // would get that name too, just as option_for treats it as classic.
    switch (path) {
        case rename_path::posix:
            return "posix_rename";
        case rename_path::posix_without_replacing:
            return "posix_rename_without_replacing";
        case rename_path::posix_without_replacing_denied:
            return "posix_rename_without_replacing_denied";
        case rename_path::posix_denied:
            return "posix_rename_denied";
        case rename_path::classic:
            break;
    }
    return "classic_rename";
}

std::vector<program_call> calls_of_a_run(const std::filesystem::path& folder,
                                         std::string_view input, rename_path path) {
    // The log has a folder of its own, so it never appears among the files in the program's
    // folder. Declared first, it is destroyed last, after the stream below has closed the log,
    // since an open file could keep the folder from being removed.
    const temporary_folder log_folder;
    const std::filesystem::path log = log_folder.path() / L"calls.log";
    const program_result result =
        running_program(quoted(call_stopper_path().native()) + L" --log " + quoted(log.native()) +
                            option_for(path) + L" -- " + quoted(program_path().native()),
                        folder, input)
            .finish(longest_run_milliseconds);
    // Checked before the log is read: after a complaint the log may be partial, and a test would
    // search it for calls in vain.
    if (call_stopper_complained(result)) {
        throw std::runtime_error(result.output);
    }
    std::ifstream lines(log, std::ios::binary);
    std::vector<program_call> calls;
    for (std::string line; std::getline(lines, line);) {
        // A line is a point, then perhaps a space and a detail. "CloseHandle#7 CreateFileW#3"
        // gives key "CloseHandle", number 7 and closes 3; "CreateFileW#3 C:\a b.txt" gives number
        // 3 and the path "C:\a b.txt", whole because only the first space divides.
        const std::size_t space = line.find(' ');
        const std::string point = line.substr(0, space);
        const std::size_t hash = point.rfind('#');
        if (hash == std::string::npos) {
            throw std::runtime_error("not a call: " + line);
        }
        program_call call;
        call.key = point.substr(0, hash);
        call.number = static_cast<unsigned>(std::stoul(point.substr(hash + 1)));
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        // Only a closing that names its open fills closes; 0 stays the mark for none. Other
        // details go to path, even those of a CloseHandle.
        if (call.key == "CloseHandle" && rest.starts_with("CreateFileW#")) {
            call.closes = static_cast<unsigned>(std::stoul(rest.substr(rest.find('#') + 1)));
        } else {
            call.path = rest;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::string text_of(const std::vector<program_call>& calls) {
    std::string text;
    for (const program_call& call : calls) {
        // Path and closed open are each left out when empty or 0, so a bare call gives its point
        // alone on the line.
        text += call.point() + (call.path.empty() ? "" : " " + call.path) +
                (call.closes == 0 ? "" : " CreateFileW#" + std::to_string(call.closes)) + "\n";
    }
    return text;
}

bool is_rename(const program_call& call) {
    // The plain class is the classic rename; the Ex class carries flags, POSIX semantics among
    // them. A search for renames must accept both, or it would miss one of the paths.
    return call.key == "SetFileInformationByHandle:FileRenameInfo" ||
           call.key == "SetFileInformationByHandle:FileRenameInfoEx";
}

bool creates_the_new_file(const program_call& call) {
    // Goes by the file's name, whatever its folder. Any CreateFileW on such a name matches, a
    // later reopening too, so whoever wants the creation must take the first match.
    const std::filesystem::path path(wide_from_utf8(call.path));
    return call.key == "CreateFileW" &&
           path.filename().native().starts_with(L".hand_history_repair-");
}

held_program::held_program(const std::filesystem::path& folder, std::string_view input,
                           const held_call& at, rename_path path)
    : held_program(folder, input, std::vector<held_call>{at}, path) {}

held_program::held_program(const std::filesystem::path& folder, std::string_view input,
                           const std::vector<held_call>& calls, rename_path path,
                           const std::optional<failed_call>& failing) {
    // The call stopper's own options come first, and " -- " parts them from the program it starts.
    // Every held call adds its own --hold, with --after directly behind the one it belongs to.
    std::wstring command_line = quoted(call_stopper_path().native());
    if (failing) {
        command_line += L" --fail " + wide_from_utf8(failing->call.point()) + L" " +
                        std::to_wstring(failing->error);
    }
    for (const held_call& at : calls) {
        command_line += L" --hold " + wide_from_utf8(at.call.point());
        if (at.moment == call_moment::after_the_call) {
            command_line += L" --after";
        }
    }
    command_line += L" --handshake " + quoted(handshake_.path().native()) + option_for(path) +
                    L" -- " + quoted(program_path().native());
    // Started last, when the command line is complete: the child runs from here on and may reach
    // its first hold before the constructor returns.
    program_ = std::make_unique<running_program>(command_line, folder, input);
}

// Defined here, where running_program is a complete type, as the unique_ptr needs in order to
// delete it.
held_program::~held_program() = default;

bool held_program::wait_until_held(std::chrono::milliseconds longest) {
    const std::filesystem::path held = handshake_.path() / L"held";
    const auto deadline = std::chrono::steady_clock::now() + longest;
    while (std::chrono::steady_clock::now() < deadline) {
        // Whether it ended is asked before looking for the sign. The other way round, a program
        // could set the sign and end between the two steps, and the hold would be missed; asked
        // first, an end means that the look after it is final.
        const bool ended = program_->ended();
        if (GetFileAttributesW(held.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return true;
        }
        if (ended) {
            return false;
        }
        Sleep(2);
    }
    return false;
}

bool held_program::go_on_until_held_again(std::chrono::milliseconds longest) {
    // The call stopper takes the word away, and the sign of the hold before
    // it, once it has read it.
    const std::filesystem::path go = handshake_.path() / L"go";
    put_file(go, "continue");
    const auto deadline = std::chrono::steady_clock::now() + longest;
    // While "go" is still there, "held" may be the sign of the earlier hold, and wait_until_held
    // would take it for the new one.
    while (GetFileAttributesW(go.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (program_->ended() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Sleep(2);
    }
    // The wait for the next hold gets the full time again, so the whole call may take up to about
    // twice `longest`.
    return wait_until_held(longest);
}

program_result held_program::go_on_with(std::string_view order) {
    // The order must be written before finish, which waits for the end and would otherwise run
    // into its limit of 45 seconds and throw. The run is over afterwards, so only one of the calls
    // built on this can be made per object.
    put_file(handshake_.path() / L"go", order);
    return program_->finish(longest_run_milliseconds);
}

program_result held_program::go_on() {
    return go_on_with("continue");
}

program_result held_program::kill() {
    // The order goes through the handshake because the process this object holds is the call
    // stopper; ending that one directly would not be the same as ending the program at its held
    // call.
    return go_on_with("terminate");
}

program_result held_program::press_ctrl_c() {
    return go_on_with("ctrl-c");
}

}  // namespace test_support
