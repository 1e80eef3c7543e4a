#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <ntsecapi.h>
#include <winioctl.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/console_text.h"
#include "platform/content_comparison.h"
#include "platform/platform.h"

namespace platform {

const std::string_view native_line_end = "\r\n";
const bool file_names_ignore_letter_case = true;

namespace {

class handle {
  public:
    explicit handle(HANDLE value = INVALID_HANDLE_VALUE) : value_(value) {}
    handle(handle&& other) noexcept : value_(other.value_) { other.value_ = INVALID_HANDLE_VALUE; }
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

// ---- Interruptions ----------------------------------------------------------

std::atomic<bool> interrupted{false};
std::atomic<bool> ending_at_once{false};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    interrupted = true;
    if (ending_at_once) {
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        return TRUE;  // the run stops at its next step
    }
    // The window is closing (or the user logs off): the process ends as soon
    // as this returns, so this waits while the run finishes or abandons the
    // file in work and ends the process itself. The system allows a few
    // seconds for it.
    Sleep(INFINITE);
    return TRUE;
}

// ---- Files ------------------------------------------------------------------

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

std::wstring folder_of(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

// A name beside `target` that no run takes for a hand history (it starts
// with a dot and does not end in ".txt") and that no leftover can block.
std::wstring random_name_beside(const std::wstring& target) {
    unsigned long long random = 0;
    if (RtlGenRandom(&random, sizeof random) == FALSE) {
        static unsigned long long counter = 0;
        random = (GetTickCount64() << 20) ^
                 (static_cast<unsigned long long>(GetCurrentProcessId()) << 40) ^ ++counter;
    }
    wchar_t hex[17];
    for (int digit = 15; digit >= 0; --digit) {
        hex[digit] = L"0123456789abcdef"[random & 0xF];
        random >>= 4;
    }
    hex[16] = L'\0';
    return folder_of(target) + L".hand_history_repair-" + hex + L".tmp";
}

// A named stream of a file (a "downloaded from the internet" mark, say):
// its name as the system lists it (":Zone.Identifier:$DATA") and content.
struct named_stream {
    std::wstring name;
    std::string content;
};

bool read_all(HANDLE file, std::string& content) {
    char buffer[64 * 1024];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) {
        if (got == 0) {
            return true;
        }
        content.append(buffer, got);
    }
    return false;
}

// The named streams of the file at `path` besides its content, or nothing
// when they cannot all be read. None where the volume has none.
std::optional<std::vector<named_stream>> named_streams_of(HANDLE file, const std::wstring& path) {
    std::vector<unsigned char> list(64 * 1024);
    while (GetFileInformationByHandleEx(file, FileStreamInfo, list.data(),
                                        static_cast<DWORD>(list.size())) == 0) {
        if (GetLastError() == ERROR_MORE_DATA && list.size() >= (1u << 24)) {
            return std::nullopt;
        }
        if (GetLastError() != ERROR_MORE_DATA) {
            // No streams on this volume (FAT, say) or none it can tell of.
            return std::vector<named_stream>();
        }
        list.resize(list.size() * 4);
    }
    std::vector<named_stream> streams;
    for (std::size_t offset = 0;;) {
        const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(list.data() + offset);
        const std::wstring_view name(stream->StreamName, stream->StreamNameLength / sizeof(WCHAR));
        if (!name.empty() && name != L"::$DATA") {
            named_stream copy{std::wstring(name), {}};
            handle source(CreateFileW((path + copy.name).c_str(), GENERIC_READ, share_everything,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
            if (!source.valid() || !read_all(source.get(), copy.content)) {
                return std::nullopt;
            }
            streams.push_back(std::move(copy));
        }
        if (stream->NextEntryOffset == 0) {
            return streams;
        }
        offset += stream->NextEntryOffset;
    }
}

bool write_named_streams(const std::wstring& path, const std::vector<named_stream>& streams) {
    for (const named_stream& stream : streams) {
        handle copy(CreateFileW((path + stream.name).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr));
        if (!copy.valid() || !write_all(copy.get(), stream.content)) {
            return false;
        }
    }
    return true;
}

// ---- The new file -------------------------------------------------------------

// Deletion on the handle: set, the system removes the file when its last
// handle closes, even when the program dies; cleared, it stays.
bool mark_for_deletion(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// The file that takes the old one's place: a hidden file with a random name,
// marked for deletion from the moment it exists until just before the swap
// (but for its named streams, written first: a file marked for deletion
// opens no more).
class new_file {
  public:
    new_file(const std::wstring& target, const std::vector<named_stream>& streams) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            path_ = random_name_beside(target);
            file_ = CreateFileW(
                path_.c_str(),
                GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0,
                nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
            if (file_ != INVALID_HANDLE_VALUE) {
                break;
            }
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                return;
            }
        }
        if (file_ != INVALID_HANDLE_VALUE &&
            (!write_named_streams(path_, streams) || !mark_for_deletion(file_, true))) {
            CloseHandle(file_);
            DeleteFileW(path_.c_str());
            file_ = INVALID_HANDLE_VALUE;
        }
    }
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file() {
        if (file_ != INVALID_HANDLE_VALUE) {
            if (!kept_) {
                mark_for_deletion(file_, true);
            }
            CloseHandle(file_);
        }
    }

    bool valid() const { return file_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return file_; }

    // Just before the swap: the file is to stay once it has the target's name.
    bool unmark() { return mark_for_deletion(file_, false); }
    // Marked again after a swap that failed.
    void mark_again() { mark_for_deletion(file_, true); }
    void keep() { kept_ = true; }

  private:
    std::wstring path_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool kept_ = false;
};

// ---- What a file carries besides its bytes -----------------------------------

class security_of_file {
  public:
    explicit security_of_file(HANDLE file) {
        read_ =
            GetSecurityInfo(
                file, SE_FILE_OBJECT,
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                &owner_, &group_, &access_list_, nullptr, &descriptor_) == ERROR_SUCCESS;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        protected_ = read_ && GetSecurityDescriptorControl(descriptor_, &control, &revision) != 0 &&
                     (control & SE_DACL_PROTECTED) != 0;
    }
    security_of_file(const security_of_file&) = delete;
    security_of_file& operator=(const security_of_file&) = delete;
    ~security_of_file() {
        if (descriptor_ != nullptr) {
            LocalFree(descriptor_);
        }
    }
    bool read() const { return read_; }

    // The access list exactly (inherited entries come from the same folder);
    // owner and group where this user may set them. Nothing is set that the
    // new file has already, as it usually has: a file in the folder takes the
    // folder's entries.
    bool carry_to(HANDLE file) const {
        const security_of_file present(file);
        if (!present.read()) {
            return false;
        }
        if (present.protected_ != protected_ ||
            !same_access_list(present.access_list_, access_list_)) {
            const SECURITY_INFORMATION access_list_information =
                DACL_SECURITY_INFORMATION | (protected_ ? PROTECTED_DACL_SECURITY_INFORMATION
                                                        : UNPROTECTED_DACL_SECURITY_INFORMATION);
            if (SetSecurityInfo(file, SE_FILE_OBJECT, access_list_information, nullptr, nullptr,
                                access_list_, nullptr) != ERROR_SUCCESS) {
                return false;
            }
        }
        if (!same_sid(present.owner_, owner_) || !same_sid(present.group_, group_)) {
            SetSecurityInfo(file, SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, owner_, group_,
                            nullptr, nullptr);
        }
        return true;
    }

  private:
    static bool same_access_list(const ACL* first, const ACL* second) {
        if (first == nullptr || second == nullptr) {
            return first == second;
        }
        return first->AclSize == second->AclSize && std::memcmp(first, second, first->AclSize) == 0;
    }
    static bool same_sid(PSID first, PSID second) {
        if (first == nullptr || second == nullptr) {
            return first == second;
        }
        return EqualSid(first, second) != 0;
    }

    bool read_ = false;
    bool protected_ = false;
    PSID owner_ = nullptr;
    PSID group_ = nullptr;
    PACL access_list_ = nullptr;
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Attributes that a file's basic information can carry over.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool carry_attributes_and_creation_time(const BY_HANDLE_FILE_INFORMATION& old_information,
                                        HANDLE file) {
    if ((old_information.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        DWORD returned = 0;
        if (DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                            &returned, nullptr) == 0) {
            return false;
        }
    }
    const std::optional<BY_HANDLE_FILE_INFORMATION> new_information = information_of(file);
    if (!new_information || (old_information.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED &
                             ~new_information->dwFileAttributes) != 0) {
        return false;
    }
    FILE_BASIC_INFO basic{};
    basic.CreationTime.LowPart = old_information.ftCreationTime.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(old_information.ftCreationTime.dwHighDateTime);
    basic.FileAttributes = old_information.dwFileAttributes & settable_attributes;
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// ---- The checks right before the swap ---------------------------------------

// Opens the old file so that nobody else can open it for writing while the
// handle lives, which fails while anybody has it open for writing (a poker
// client writing today's hands); such a program gets a few short chances to
// let go. Reading and deleting stay shared: the swap replaces the name.
handle hold_against_writers(const std::wstring& target) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) {
            Sleep(20);
        }
        handle file(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (file.valid() || GetLastError() != ERROR_SHARING_VIOLATION) {
            return file;
        }
    }
    return handle();
}

// Whether the open file still holds exactly `content_as_read` and looks as it
// did when it was read.
bool holds_what_was_read(HANDLE file, const file_snapshot& expected,
                         std::string_view content_as_read) {
    const std::optional<BY_HANDLE_FILE_INFORMATION> information = information_of(file);
    if (!information || snapshot_of(*information) != expected) {
        return false;
    }
    return holds_exactly(
        content_as_read, [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
            DWORD got = 0;
            if (ReadFile(file, buffer, static_cast<DWORD>(size), &got, nullptr) == 0) {
                return std::nullopt;
            }
            return got;
        });
}

// Whether `target` still names the file that `expected` describes (and not
// another one that took its place).
bool names_the_file(const std::wstring& target, const file_snapshot& expected) {
    handle file(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, share_everything, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    const std::optional<BY_HANDLE_FILE_INFORMATION> information =
        file.valid() ? information_of(file.get()) : std::nullopt;
    return information && snapshot_of(*information) == expected;
}

// ---- The swap -------------------------------------------------------------------

enum class rename_kind {
    // Windows 10 and later on NTFS: replaces a file that is still open (by
    // handles that share deletion, as the one that holds the old file does).
    posix_semantics,
    // Everywhere: fails while anybody has the old file open.
    classic,
};

bool rename_over(HANDLE file, const std::wstring& target, rename_kind kind) {
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (kind == rename_kind::posix_semantics) {
        rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    } else {
        rename->ReplaceIfExists = TRUE;
    }
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, target.data(), name_bytes);
    // FileRenameInfoEx, which older headers leave out.
    constexpr auto rename_information_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    return SetFileInformationByHandle(
               file, kind == rename_kind::posix_semantics ? rename_information_ex : FileRenameInfo,
               rename, static_cast<DWORD>(buffer.size())) != 0;
}

bool not_offered_here(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

std::set<std::wstring>& folders_of_replaced_files() {
    static std::set<std::wstring> folders;
    return folders;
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
                           std::string_view content_as_read,
                           const content_producer& write_content) {
    if (interruption_requested()) {
        return false;
    }
    handle first_look(CreateFileW(name_of_file.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                  share_everything, nullptr, OPEN_EXISTING, 0, nullptr));
    const std::optional<BY_HANDLE_FILE_INFORMATION> old_information =
        first_look.valid() ? information_of(first_look.get()) : std::nullopt;
    if (!old_information || !is_plain_file(first_look.get(), *old_information) ||
        snapshot_of(*old_information) != expected ||
        (old_information->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    const std::optional<std::wstring> final_path = final_path_of(first_look.get());
    if (!final_path) {
        return false;
    }
    const std::wstring& target = *final_path;
    const security_of_file security(first_look.get());
    const std::optional<std::vector<named_stream>> streams =
        named_streams_of(first_look.get(), target);
    first_look.close();
    if (!security.read() || !streams) {
        return false;
    }

    new_file replacement(target, *streams);
    if (!replacement.valid()) {
        return false;
    }
    const chunk_sink sink = [&](std::string_view chunk) {
        return !interruption_requested() && write_all(replacement.get(), chunk);
    };
    if (!write_content(sink) || !security.carry_to(replacement.get()) ||
        FlushFileBuffers(replacement.get()) == 0) {
        return false;
    }

    // The last checks: nobody else has the old file open for writing (and
    // nobody can open it so from now on), it is still the file that was read,
    // and it holds byte for byte what was read, whatever its times say.
    handle old_file = hold_against_writers(target);
    if (!old_file.valid() || !holds_what_was_read(old_file.get(), expected, content_as_read) ||
        !names_the_file(target, expected) || interruption_requested()) {
        return false;
    }
    // The swap: from here on the file is finished, interruption or not.
    if (!carry_attributes_and_creation_time(*old_information, replacement.get()) ||
        !replacement.unmark()) {
        return false;
    }
    bool replaced = rename_over(replacement.get(), target, rename_kind::posix_semantics);
    if (!replaced && not_offered_here(GetLastError())) {
        // Where an open file cannot be replaced, the old file is let go just
        // before the rename, which then fails if anybody opened it meanwhile.
        old_file.close();
        replaced = rename_over(replacement.get(), target, rename_kind::classic);
    }
    if (!replaced) {
        replacement.mark_again();
        return false;
    }
    replacement.keep();
    folders_of_replaced_files().insert(folder_of(target));
    return true;
}

void flush_folders_of_replaced_files() {
    // Until its folder is on disk, a crash may leave a replaced file's new
    // name unrecorded: the name then holds the old file, whole, as the new
    // file was flushed before the swap.
    for (const std::wstring& folder_path : folders_of_replaced_files()) {
        handle folder(CreateFileW(folder_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  share_everything, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (folder.valid()) {
            FlushFileBuffers(folder.get());
        }
    }
    folders_of_replaced_files().clear();
}

void defer_interruptions() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interruption_requested() {
    return interrupted;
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

// Ends the program with the exit code of an interrupted console program.
[[noreturn]] void end_as_interrupted() {
    output().flush();
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void end_at_once_on_interruption() {
    ending_at_once = true;
    if (interruption_requested()) {
        end_as_interrupted();
    }
}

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
    out.write_to_console(shown_on_console(text));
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
        // Ctrl+C aborts the read; the program ends as interrupted, whichever
        // of this thread and the event's own gets there first.
        if (interruption_requested() || GetLastError() == ERROR_OPERATION_ABORTED) {
            end_as_interrupted();
        }
        return;
    }
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(input, &byte, 1, &got, nullptr) != 0 && got == 1 && byte != '\n') {
    }
}

}  // namespace platform
