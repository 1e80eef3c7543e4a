#include <windows.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/test_support.h"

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

std::filesystem::path program_path() {
    if (const wchar_t* other = _wgetenv(L"HAND_HISTORY_PROGRAM"); other != nullptr && *other) {
        return other;
    }
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    return std::filesystem::path(self).parent_path() / L"hand_history_repair.exe";
}

program_result run_program(const std::filesystem::path& folder, std::string_view input,
                           const std::vector<std::string>& arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handle input_read, input_write, output_read, output_write;
    if (CreatePipe(input_read.address(), input_write.address(), &inheritable, 0) == 0 ||
        CreatePipe(output_read.address(), output_write.address(), &inheritable, 0) == 0) {
        throw std::runtime_error("CreatePipe");
    }
    SetHandleInformation(input_write.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0);

    std::wstring command_line = quoted(program_path().native());
    for (const std::string& argument : arguments) {
        command_line +=
            L" " +
            quoted(std::filesystem::path(std::u8string(argument.begin(), argument.end())).native());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input_read.get();
    startup.hStdOutput = output_write.get();
    startup.hStdError = output_write.get();
    PROCESS_INFORMATION process{};
    // A folder past the old length limit as a path that is taken as it is.
    const std::wstring working_folder =
        folder.native().size() < MAX_PATH ? folder.native() : L"\\\\?\\" + folder.native();
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                       nullptr, working_folder.c_str(), &startup, &process) == 0) {
        throw std::runtime_error("CreateProcessW");
    }
    handle process_handle(process.hProcess);
    handle thread_handle(process.hThread);
    input_read.close();
    output_write.close();

    std::string_view unwritten = input;
    while (!unwritten.empty()) {
        DWORD written = 0;
        if (WriteFile(input_write.get(), unwritten.data(), static_cast<DWORD>(unwritten.size()),
                      &written, nullptr) == 0) {
            break;
        }
        unwritten.remove_prefix(written);
    }
    input_write.close();

    program_result result;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(output_read.get(), buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
        result.output.append(buffer, got);
    }
    WaitForSingleObject(process_handle.get(), INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process_handle.get(), &exit_code);
    result.exit_status = static_cast<int>(exit_code);
    return result;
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

}  // namespace test_support
