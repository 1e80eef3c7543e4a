#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/held_program_windows.h"
#include "tests/support/test_support.h"
#include "tests/support/test_support_windows.h"

namespace test_support {
namespace {

class handle {
  public:
    explicit handle(HANDLE value = nullptr) : value_(value) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { close(); }
    HANDLE get() const { return value_; }
    HANDLE* address() { return &value_; }
    void close() {
        if (value_ != nullptr && value_ != INVALID_HANDLE_VALUE) {
            CloseHandle(value_);
        }
        value_ = nullptr;
    }

  private:
    HANDLE value_;
};

std::wstring quoted(const std::wstring& argument) {
    return L"\"" + argument + L"\"";
}

}  // namespace

std::filesystem::path test_tools_folder() {
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    return std::filesystem::path(self).parent_path();
}

std::filesystem::path program_path() {
    if (const wchar_t* other = _wgetenv(L"HAND_HISTORY_PROGRAM"); other != nullptr && *other) {
        return other;
    }
    return test_tools_folder() / L"hand_history_repair.exe";
}

// A program started in `folder`, with `input` on its standard input (closed
// after it) and its standard output and error captured. A thread of its own
// writes the input and reads the output, so that the caller may act while
// the program runs.
class running_program {
  public:
    running_program(std::wstring command_line, const std::filesystem::path& folder,
                    std::string_view input)
        : input_(input) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        handle input_read, output_write;
        if (CreatePipe(input_read.address(), input_write_.address(), &inheritable, 0) == 0 ||
            CreatePipe(output_read_.address(), output_write.address(), &inheritable, 0) == 0) {
            throw std::runtime_error("CreatePipe: error " + std::to_string(GetLastError()));
        }
        SetHandleInformation(input_write_.get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_read_.get(), HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input_read.get();
        startup.hStdOutput = output_write.get();
        startup.hStdError = output_write.get();
        PROCESS_INFORMATION process{};
        if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                           nullptr, folder.c_str(), &startup, &process) == 0) {
            throw std::runtime_error("CreateProcessW: error " + std::to_string(GetLastError()));
        }
        *process_.address() = process.hProcess;
        CloseHandle(process.hThread);
        // Only the program holds these ends now, so the output ends with it.
        input_read.close();
        output_write.close();
        talker_ = std::thread([this] { talk(); });
    }
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;
    ~running_program() {
        if (!ended()) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), INFINITE);
        }
        if (talker_.joinable()) {
            talker_.join();
        }
    }

    bool ended() const { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

    // Waits for the program's end; one that runs longer than `longest` is
    // ended, and that is an error.
    program_result finish(DWORD longest_milliseconds = INFINITE) {
        if (WaitForSingleObject(process_.get(), longest_milliseconds) != WAIT_OBJECT_0) {
            TerminateProcess(process_.get(), 1);
            throw std::runtime_error("the program did not end in time and was ended");
        }
        talker_.join();
        program_result result;
        DWORD exit_code = 0;
        GetExitCodeProcess(process_.get(), &exit_code);
        result.exit_status = static_cast<int>(exit_code);
        result.output = std::move(output_);
        return result;
    }

  private:
    void talk() {
        std::string_view unwritten = input_;
        while (!unwritten.empty()) {
            DWORD written = 0;
            if (WriteFile(input_write_.get(), unwritten.data(),
                          static_cast<DWORD>(unwritten.size()), &written, nullptr) == 0) {
                break;
            }
            unwritten.remove_prefix(written);
        }
        input_write_.close();
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(output_read_.get(), buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
            output_.append(buffer, got);
        }
    }

    std::string input_;
    handle input_write_, output_read_, process_;
    std::string output_;
    std::thread talker_;
};

program_result run_program(const std::filesystem::path& folder, std::string_view input,
                           const std::vector<std::string>& arguments) {
    std::wstring command_line = quoted(program_path().native());
    for (const std::string& argument : arguments) {
        command_line +=
            L" " +
            quoted(std::filesystem::path(std::u8string(argument.begin(), argument.end())).native());
    }
    return running_program(command_line, folder, input).finish();
}

temporary_folder::temporary_folder() {
    static unsigned counter = 0;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::filesystem::path candidate =
            base / (L"hand_history_test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                    std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter));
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
    for (auto entry = std::filesystem::recursive_directory_iterator(path_, error);
         !error && entry != std::filesystem::recursive_directory_iterator();
         entry.increment(error)) {
        SetFileAttributesW(entry->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(path_, error);
}

void set_read_only(const std::filesystem::path& file, bool read_only) {
    SetFileAttributesW(file.c_str(), read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}

std::wstring access_list_of(const std::filesystem::path& file) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"(unreadable)";
    }
    wchar_t* text = nullptr;
    std::wstring result = L"(unconvertible)";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) != 0) {
        result = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}

// ---- The program held at a call ------------------------------------------------

namespace {

std::filesystem::path call_stopper_path() {
    return test_tools_folder() / L"call_stopper.exe";
}

// Longer than any run of the program in a test; shorter than the minute for
// which the call stopper holds a program that nobody lets go.
constexpr DWORD longest_run_milliseconds = 45'000;

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Renamed into place, so that the call stopper, which waits for the name,
// reads the whole text.
void put_file(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path unfinished = path.native() + L".unfinished";
    const HANDLE file = CreateFileW(unfinished.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool put =
        file != INVALID_HANDLE_VALUE &&
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
        CloseHandle(file) != 0 &&
        MoveFileExW(unfinished.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!put) {
        throw std::runtime_error("cannot create " + utf8_of(path));
    }
}

// The call stopper's option for the renames it offers.
std::wstring option_for(rename_path path) {
    switch (path) {
        case rename_path::posix:
            return L" --posix-renames offered";
        case rename_path::posix_without_replacing:
            return L" --posix-renames without-replacing";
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
    switch (path) {
        case rename_path::posix:
            return "posix_rename";
        case rename_path::posix_without_replacing:
            return "posix_rename_without_replacing";
        case rename_path::classic:
            break;
    }
    return "classic_rename";
}

std::vector<program_call> calls_of_a_run(const std::filesystem::path& folder,
                                         std::string_view input, rename_path path) {
    const temporary_folder log_folder;
    const std::filesystem::path log = log_folder.path() / L"calls.log";
    const program_result result =
        running_program(quoted(call_stopper_path().native()) + L" --log " + quoted(log.native()) +
                            option_for(path) + L" -- " + quoted(program_path().native()),
                        folder, input)
            .finish(longest_run_milliseconds);
    if (call_stopper_complained(result)) {
        throw std::runtime_error(result.output);
    }
    std::ifstream lines(log, std::ios::binary);
    std::vector<program_call> calls;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        const std::string point = line.substr(0, space);
        const std::size_t hash = point.rfind('#');
        if (hash == std::string::npos) {
            throw std::runtime_error("not a call: " + line);
        }
        program_call call;
        call.key = point.substr(0, hash);
        call.number = static_cast<unsigned>(std::stoul(point.substr(hash + 1)));
        if (space != std::string::npos) {
            call.path = line.substr(space + 1);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::string text_of(const std::vector<program_call>& calls) {
    std::string text;
    for (const program_call& call : calls) {
        text += call.point() + (call.path.empty() ? "" : " " + call.path) + "\n";
    }
    return text;
}

bool is_rename(const program_call& call) {
    return call.key == "SetFileInformationByHandle:FileRenameInfo" ||
           call.key == "SetFileInformationByHandle:FileRenameInfoEx";
}

bool creates_the_new_file(const program_call& call) {
    const std::filesystem::path path(std::u8string(call.path.begin(), call.path.end()));
    return call.key == "CreateFileW" &&
           path.filename().native().starts_with(L".hand_history_repair-");
}

held_program::held_program(const std::filesystem::path& folder, std::string_view input,
                           const program_call& call, call_moment moment, rename_path path)
    : held_program(folder, input, std::vector<stop_at>{{call, moment}}, path) {}

held_program::held_program(const std::filesystem::path& folder, std::string_view input,
                           const std::vector<stop_at>& stops, rename_path path) {
    std::wstring command_line = quoted(call_stopper_path().native());
    for (const stop_at& stop : stops) {
        // Keys are plain ASCII.
        const std::string point = stop.call.point();
        command_line += L" --stop " + std::wstring(point.begin(), point.end());
        if (stop.moment == call_moment::after_the_call) {
            command_line += L" --after";
        }
    }
    command_line += L" --handshake " + quoted(handshake_.path().native()) + option_for(path) +
                    L" -- " + quoted(program_path().native());
    program_ = std::make_unique<running_program>(command_line, folder, input);
}

held_program::~held_program() = default;

bool held_program::wait_until_held(std::chrono::milliseconds longest) {
    const std::filesystem::path stopped = handshake_.path() / L"stopped";
    const auto deadline = std::chrono::steady_clock::now() + longest;
    while (std::chrono::steady_clock::now() < deadline) {
        const bool ended = program_->ended();
        if (GetFileAttributesW(stopped.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return true;
        }
        if (ended) {
            return false;
        }
        Sleep(2);
    }
    return false;
}

bool held_program::go_on_to_the_next_stop(std::chrono::milliseconds longest) {
    // The call stopper takes the word away, and the sign of the stop before
    // it, once it has read it.
    const std::filesystem::path go = handshake_.path() / L"go";
    put_file(go, "continue");
    const auto deadline = std::chrono::steady_clock::now() + longest;
    while (GetFileAttributesW(go.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (program_->ended() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Sleep(2);
    }
    return wait_until_held(longest);
}

program_result held_program::release(std::string_view order) {
    put_file(handshake_.path() / L"go", order);
    return program_->finish(longest_run_milliseconds);
}

program_result held_program::go_on() {
    return release("continue");
}

program_result held_program::kill() {
    return release("terminate");
}

program_result held_program::press_ctrl_c() {
    return release("ctrl-c");
}

}  // namespace test_support
