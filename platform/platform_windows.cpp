#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace platform {

const std::string_view native_line_end = "\r\n";
const bool file_names_ignore_letter_case = true;

namespace {

class handle {
  public:
    explicit handle(HANDLE value = INVALID_HANDLE_VALUE) : value_(value) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { close(); }
    HANDLE get() const { return value_; }
    bool valid() const { return value_ != INVALID_HANDLE_VALUE && value_ != nullptr; }
    bool close() {
        const bool closed = !valid() || CloseHandle(value_) != 0;
        value_ = INVALID_HANDLE_VALUE;
        return closed;
    }

  private:
    HANDLE value_;
};

constexpr DWORD share_everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::optional<BY_HANDLE_FILE_INFORMATION> information_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information) == 0) {
        return std::nullopt;
    }
    return information;
}

file_snapshot snapshot_of(const BY_HANDLE_FILE_INFORMATION& information) {
    file_snapshot snapshot;
    snapshot.size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    snapshot.modification_time = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
        information.ftLastWriteTime.dwLowDateTime);
    snapshot.volume = information.dwVolumeSerialNumber;
    snapshot.file_identity =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return snapshot;
}

bool is_plain_file(HANDLE file, const BY_HANDLE_FILE_INFORMATION& information) {
    return GetFileType(file) == FILE_TYPE_DISK &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (WriteFile(file, bytes.data(), piece, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

// The file a name finally leads to, through any symbolic links.
std::optional<std::wstring> final_path_of(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                             FILE_NAME_NORMALIZED);
    if (length >= path.size()) {
        path.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                           FILE_NAME_NORMALIZED);
    }
    if (length == 0 || length >= path.size()) {
        return std::nullopt;
    }
    path.resize(length);
    return path;
}

// A name beside `target` that no run takes for a hand history: it starts
// with a dot and does not end in ".txt".
std::wstring temporary_name_beside(const std::wstring& target, const wchar_t* purpose) {
    static unsigned counter = 0;
    const std::size_t separator = target.find_last_of(L"\\/");
    const std::wstring folder =
        separator == std::wstring::npos ? std::wstring() : target.substr(0, separator + 1);
    return folder + L".hand_history_repair-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter) + L"." + purpose;
}

bool still_as_read(const std::wstring& target, const file_snapshot& expected) {
    handle file(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, share_everything, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return false;
    }
    const std::optional<BY_HANDLE_FILE_INFORMATION> information = information_of(file.get());
    return information && snapshot_of(*information) == expected;
}

}  // namespace

std::optional<whole_file> read_whole_file(const std::filesystem::path& name_of_file) {
    handle file(CreateFileW(name_of_file.c_str(), GENERIC_READ, share_everything, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
        return std::nullopt;
    }
    const std::optional<BY_HANDLE_FILE_INFORMATION> before = information_of(file.get());
    if (!before || !is_plain_file(file.get(), *before)) {
        return std::nullopt;
    }
    whole_file result;
    const std::size_t capacity = static_cast<std::size_t>(snapshot_of(*before).size);
    // One byte more than expected, so that a file that grew is noticed.
    result.bytes = std::make_unique_for_overwrite<char[]>(capacity + 1);
    while (true) {
        if (result.size == capacity + 1) {
            return std::nullopt;
        }
        const DWORD wanted =
            static_cast<DWORD>(std::min<std::size_t>(capacity + 1 - result.size, 1u << 30));
        DWORD got = 0;
        if (ReadFile(file.get(), result.bytes.get() + result.size, wanted, &got, nullptr) == 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        result.size += got;
    }
    const std::optional<BY_HANDLE_FILE_INFORMATION> after = information_of(file.get());
    if (!after || snapshot_of(*after) != snapshot_of(*before) ||
        snapshot_of(*after).size != result.size) {
        return std::nullopt;
    }
    result.snapshot = snapshot_of(*after);
    return result;
}

bool replace_file_contents(const std::filesystem::path& name_of_file, const file_snapshot& expected,
                           const content_producer& write_content) {
    std::wstring target;
    BY_HANDLE_FILE_INFORMATION old_information{};
    {
        handle file(CreateFileW(name_of_file.c_str(), FILE_READ_ATTRIBUTES, share_everything,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            return false;
        }
        const std::optional<BY_HANDLE_FILE_INFORMATION> information = information_of(file.get());
        if (!information || !is_plain_file(file.get(), *information) ||
            snapshot_of(*information) != expected ||
            (information->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            return false;
        }
        const std::optional<std::wstring> final_path = final_path_of(file.get());
        if (!final_path) {
            return false;
        }
        target = *final_path;
        old_information = *information;
    }

    const std::wstring temporary = temporary_name_beside(target, L"new");
    const std::wstring backup = temporary_name_beside(target, L"old");
    {
        handle output(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!output.valid()) {
            return false;
        }
        const chunk_sink sink = [&](std::string_view chunk) {
            return write_all(output.get(), chunk);
        };
        // ReplaceFileW carries attributes and creation time over on Windows;
        // setting them here too keeps them where it does not.
        const bool written =
            write_content(sink) &&
            SetFileTime(output.get(), &old_information.ftCreationTime, nullptr, nullptr) != 0 &&
            FlushFileBuffers(output.get()) != 0;
        if (!output.close() || !written) {
            DeleteFileW(temporary.c_str());
            return false;
        }
    }

    // The file keeps its attributes, permissions and creation time. Another
    // program that holds it open without allowing deletion blocks the
    // replacement; it gets a few short chances to let go.
    bool replaced = false;
    for (int attempt = 0; attempt < 5 && !replaced; ++attempt) {
        if (attempt > 0) {
            Sleep(100);
        }
        if (!still_as_read(target, expected)) {
            break;
        }
        if (ReplaceFileW(target.c_str(), temporary.c_str(), backup.c_str(),
                         REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0) {
            // A program that wrote to the old file meanwhile, through a handle
            // that allowed the rename, gets it back under its name.
            if (!still_as_read(backup, expected)) {
                MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
                break;
            }
            replaced = true;
            SetFileAttributesW(target.c_str(), old_information.dwFileAttributes);
            break;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            // The old file was moved to the backup name: put it back.
            MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
            break;
        }
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_UNABLE_TO_REMOVE_REPLACED &&
            error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) {
            break;
        }
    }
    DeleteFileW(temporary.c_str());
    if (replaced) {
        SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(backup.c_str());
    }
    return replaced;
}

std::string display_name(const std::filesystem::path& name_of_file) {
    const std::wstring& wide = name_of_file.native();
    if (wide.empty()) {
        return {};
    }
    // Unpaired surrogates, which file names may hold, become U+FFFD.
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
    return text;
}

namespace {

class console_output {
  public:
    console_output() : output_(GetStdHandle(STD_OUTPUT_HANDLE)) {
        DWORD mode = 0;
        console_ = output_ != nullptr && output_ != INVALID_HANDLE_VALUE &&
                   GetConsoleMode(output_, &mode) != 0;
    }
    ~console_output() { flush(); }

    bool console() const { return console_; }

    // On a console: the text as UTF-16, whatever the console's code page.
    void write_to_console(std::string_view text) {
        const std::wstring wide = wide_from_utf8(text);
        std::wstring_view unwritten = wide;
        while (!unwritten.empty()) {
            DWORD written = 0;
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(unwritten.size(), 8192));
            if (WriteConsoleW(output_, unwritten.data(), piece, &written, nullptr) == 0 ||
                written == 0) {
                return;
            }
            unwritten.remove_prefix(written);
        }
    }

    void add(std::string_view text) {
        pending_.append(text);
        if (pending_.size() >= 64 * 1024) {
            flush();
        }
    }
    void flush() {
        if (!pending_.empty() && output_ != nullptr && output_ != INVALID_HANDLE_VALUE) {
            write_all(output_, pending_);
        }
        pending_.clear();
    }

    HANDLE handle() const { return output_; }

  private:
    HANDLE output_;
    bool console_ = false;
    std::string pending_;
};

console_output& output() {
    static console_output instance;
    return instance;
}

}  // namespace

void print_status(status_colours colours, std::string_view text) {
    console_output& out = output();
    if (!out.console()) {
        out.add(text);
        out.add("\n");
        return;
    }
    CONSOLE_SCREEN_BUFFER_INFO information{};
    const bool coloured = GetConsoleScreenBufferInfo(out.handle(), &information) != 0;
    if (coloured) {
        const WORD background =
            colours == status_colours::white_on_green ? BACKGROUND_GREEN : BACKGROUND_RED;
        SetConsoleTextAttribute(out.handle(), FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE |
                                                  FOREGROUND_INTENSITY | background);
    }
    out.write_to_console(text);
    if (coloured) {
        SetConsoleTextAttribute(out.handle(), information.wAttributes);
    }
    out.write_to_console("\n");
}

void show_prompt_and_wait_for_enter(std::string_view prompt) {
    console_output& out = output();
    if (out.console()) {
        out.write_to_console(prompt);
    } else {
        out.add(prompt);
        out.flush();
    }
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) != 0) {
        // A console: one line, as typed.
        wchar_t typed[256];
        DWORD got = 0;
        while (ReadConsoleW(input, typed, 256, &got, nullptr) != 0 && got > 0) {
            if (std::wstring_view(typed, got).find(L'\n') != std::wstring_view::npos ||
                std::wstring_view(typed, got).find(L'\r') != std::wstring_view::npos) {
                return;
            }
        }
        return;
    }
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(input, &byte, 1, &got, nullptr) != 0 && got == 1 && byte != '\n') {
    }
}

}  // namespace platform
