// The rename with POSIX semantics, as Microsoft documents it, for a program
// under Wine. Each rule cites its page:
//
// [rename-info]  FILE_RENAME_INFO,
// https://learn.microsoft.com/en-us/windows/win32/api/winbase/ns-winbase-file_rename_info
// [rename-flags] FILE_RENAME_INFORMATION,
// https://learn.microsoft.com/en-us/windows-hardware/drivers/ddi/ntifs/ns-ntifs-_file_rename_information
// [set-info]     NtSetInformationFile,
// https://learn.microsoft.com/en-us/windows-hardware/drivers/ddi/ntifs/nf-ntifs-ntsetinformationfile
// [share]        IoCheckShareAccess,
// https://learn.microsoft.com/en-us/windows-hardware/drivers/ddi/wdm/nf-wdm-iocheckshareaccess
// [create]       CreateFileW,
// https://learn.microsoft.com/en-us/windows/win32/api/fileapi/nf-fileapi-createfilew [move]
// MoveFileExW, https://learn.microsoft.com/en-us/windows/win32/api/winbase/nf-winbase-movefileexw
//
// Under Wine a Windows process is a Linux process, and Wine keeps a file as a
// Linux file of the same name: the one atomic step that the documentation
// asks for is then Linux's rename(2), which replaces a file that others hold
// open and leaves their handles valid, as POSIX semantics do on NTFS.
//
// What it does not model: mapped views of the target (a section open on it
// refuses the replacement on Windows); a RootDirectory handle or a name
// relative to the file's folder (refused as not modelled: the program gives
// full paths); the pin state and storage reserve flags; a name that differs
// from the target's only in letter case; the renamed handle's name as Wine
// records it, which stays the old one after a replacing rename (Wine then
// answers GetFinalPathNameByHandleW with it, and a deletion marked on that
// handle afterwards removes nothing).

#include "tests/support/posix_rename_emulation.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"

namespace test_support {
namespace {

using platform::windows::handle;

// Information classes and flags by value, as the pages above give them
// (older headers leave some out).
constexpr DWORD rename_flag_replace_if_exists = 0x1;  // [rename-flags]
constexpr DWORD rename_flag_posix_semantics = 0x2;    // [rename-flags]
constexpr DWORD rename_flag_ignore_read_only = 0x40;  // [rename-flags]
constexpr std::size_t offset_of_root_directory = 8;   // [rename-info], 64-bit layout
constexpr std::size_t offset_of_name_length = 16;
constexpr std::size_t offset_of_name = 20;

template <typename value_type>
value_type field_at(const std::vector<unsigned char>& buffer, std::size_t offset) {
    value_type value{};
    std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
}

emulated_call refused(DWORD error) {
    return {false, error};
}

// The access that the handle was opened with, as the system records it.
ACCESS_MASK granted_access_of(HANDLE file) {
    // OBJECT_BASIC_INFORMATION: 56 bytes, the access second.
    struct basic_information {
        ULONG attributes;
        ACCESS_MASK granted_access;
        ULONG counts_and_sizes[10];
        LARGE_INTEGER creation_time;
    } information{};
    using query_object = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<query_object>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    ULONG length = 0;
    // ObjectBasicInformation is class 0.
    if (query == nullptr || query(file, 0, &information, sizeof information, &length) != 0) {
        throw std::runtime_error("cannot read the access of the program's handle");
    }
    return information.granted_access;
}

// The Linux path of a Windows path, as Wine maps it.
std::string linux_path_of(const std::wstring& path) {
    using unix_name_of = char*(CDECL*)(const wchar_t*);
    const auto convert = reinterpret_cast<unix_name_of>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) {
        throw std::runtime_error("the rename with POSIX semantics is emulated under Wine only");
    }
    char* name = convert(path.c_str());
    if (name == nullptr) {
        throw std::runtime_error("no Linux path for " + platform::windows::utf8_from_wide(path));
    }
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// The path of the file that the handle leads to, as Wine records it: the
// drive of `like` and the path on its volume.
std::wstring path_of(HANDLE file, const std::wstring& like) {
    std::vector<unsigned char> information(sizeof(FILE_NAME_INFO) + 65536 * sizeof(wchar_t));
    if (GetFileInformationByHandleEx(file, FileNameInfo, information.data(),
                                     static_cast<DWORD>(information.size())) == 0) {
        throw std::runtime_error("cannot read the name of the program's file");
    }
    const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(information.data());
    const std::size_t drive_end = like.find(L':');
    return like.substr(0, drive_end + 1) +
           std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));
}

std::uint64_t identity_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information) == 0) {
        return 0;
    }
    return (static_cast<std::uint64_t>(information.dwVolumeSerialNumber) << 48) ^
           (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) ^
           information.nFileIndexLow;
}

// Linux's rename(2), called directly: Wine passes a system call of Windows
// code through to the kernel. The kernel's error number, negated, or 0.
long linux_rename(const std::string& from, const std::string& to) {
    constexpr long rename_system_call = 82;  // x86-64
    long result = 0;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(rename_system_call), "D"(from.c_str()), "S"(to.c_str())
                 : "rcx", "r11", "memory");
    return result;
}

// A Linux system call of three arguments, called directly, as linux_rename.
// (A Windows long has 32 bits; the kernel's arguments and result have 64.)
long long linux_system_call(long long number, long long first, long long second, long long third) {
    long long result = 0;
    register long long third_argument asm("rdx") = third;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(first), "S"(second), "r"(third_argument)
                 : "rcx", "r11", "memory");
    return result;
}

// Renames the file to a name that nothing has: through Wine itself, which
// then records the file's new name for every handle of it.
emulated_call rename_to_a_free_name(HANDLE file, const std::wstring& target) {
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), rename->FileNameLength);
    if (SetFileInformationByHandle(file, FileRenameInfo, rename,
                                   static_cast<DWORD>(buffer.size())) == 0) {
        return refused(GetLastError());
    }
    return {true, ERROR_SUCCESS};
}

// Replaces the file at `target` in one step, whoever holds it open.
emulated_call replace(HANDLE file, const std::wstring& target) {
    const std::wstring source = path_of(file, target);
    {
        const handle named(CreateFileW(source.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
        if (!named.valid() || identity_of(named.get()) != identity_of(file)) {
            throw std::runtime_error("not modelled: the program's file is no longer under " +
                                     platform::windows::utf8_from_wide(source) +
                                     ", as Wine records it");
        }
    }
    const long result = linux_rename(linux_path_of(source), linux_path_of(target));
    if (result != 0) {
        throw std::runtime_error("rename(2) failed with error " + std::to_string(-result));
    }
    return {true, ERROR_SUCCESS};
}

}  // namespace

DWORD refusal_of_replacing(posix_renames offered) {
    switch (offered) {
        case posix_renames::offered_without_replacing:
            return ERROR_NOT_SUPPORTED;
        case posix_renames::offered_without_replacing_denied:
        case posix_renames::denied:
            return ERROR_ACCESS_DENIED;
        case posix_renames::missing:
        case posix_renames::offered:
            break;
    }
    return ERROR_SUCCESS;
}

DWORD rename_as_a_linux_process(const std::wstring& from, const std::wstring& to) {
    return static_cast<DWORD>(-linux_rename(linux_path_of(from), linux_path_of(to)));
}

namespace {

// Writes `text` to the file at `file` opened by open(2) with `flags`, and
// closes it.
DWORD write_as_a_linux_process(const std::wstring& file, long long flags, const std::string& text) {
    constexpr long long write_call = 1, open_call = 2, close_call = 3;  // x86-64
    constexpr long long mode = 0644;
    const std::string path = linux_path_of(file);
    const long long opened =
        linux_system_call(open_call, reinterpret_cast<long long>(path.c_str()), flags, mode);
    if (opened < 0) {
        return static_cast<DWORD>(-opened);
    }
    const long long written =
        linux_system_call(write_call, opened, reinterpret_cast<long long>(text.data()),
                          static_cast<long long>(text.size()));
    const long long closed = linux_system_call(close_call, opened, 0, 0);
    if (written < 0) {
        return static_cast<DWORD>(-written);
    }
    if (written != static_cast<long long>(text.size())) {
        return ERROR_WRITE_FAULT;
    }
    return closed < 0 ? static_cast<DWORD>(-closed) : ERROR_SUCCESS;
}

}  // namespace

DWORD append_as_a_linux_process(const std::wstring& file, const std::string& text) {
    constexpr long long write_only_appending = 01 | 02000;  // O_WRONLY | O_APPEND
    return write_as_a_linux_process(file, write_only_appending, text);
}

DWORD create_as_a_linux_process(const std::wstring& file, const std::string& text) {
    constexpr long long write_only_created = 01 | 0100 | 0200;  // O_WRONLY | O_CREAT | O_EXCL
    return write_as_a_linux_process(file, write_only_created, text);
}

std::optional<unsigned> linux_mode_of(const std::wstring& file) {
    constexpr long long stat_call = 4;          // x86-64
    constexpr std::size_t offset_of_mode = 24;  // in struct stat, x86-64
    alignas(8) unsigned char status[144] = {};  // sizeof(struct stat), x86-64
    const std::string path = linux_path_of(file);
    if (linux_system_call(stat_call, reinterpret_cast<long long>(path.c_str()),
                          reinterpret_cast<long long>(status), 0) != 0) {
        return std::nullopt;
    }
    unsigned mode = 0;
    std::memcpy(&mode, status + offset_of_mode, sizeof mode);
    return mode & 07777;
}

std::optional<emulated_call> perform_posix_rename(HANDLE program, HANDLE file_in_program,
                                                  const std::vector<unsigned char>& buffer,
                                                  posix_renames offered) {
    if (offered == posix_renames::missing) {
        return std::nullopt;
    }
    // [set-info]: a buffer shorter than the fixed part of the structure is
    // STATUS_INFO_LENGTH_MISMATCH, which Windows gives as ERROR_BAD_LENGTH.
    if (buffer.size() < offset_of_name) {
        return refused(ERROR_BAD_LENGTH);
    }
    const auto flags = field_at<DWORD>(buffer, 0);
    if ((flags & rename_flag_posix_semantics) == 0) {
        return std::nullopt;
    }
    // [rename-info]: FileNameLength is the size of FileName in bytes, which
    // follows the fixed part; a name past the end of the buffer is
    // STATUS_INVALID_PARAMETER.
    const auto name_length = field_at<DWORD>(buffer, offset_of_name_length);
    if (name_length == 0 || name_length % sizeof(wchar_t) != 0 ||
        name_length > buffer.size() - offset_of_name) {
        return refused(ERROR_INVALID_PARAMETER);
    }
    std::wstring target(name_length / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), buffer.data() + offset_of_name, name_length);
    // [rename-info]: RootDirectory is NULL where FileName is a full path.
    if (field_at<HANDLE>(buffer, offset_of_root_directory) != nullptr ||
        !target.starts_with(L"\\\\?\\")) {
        throw std::runtime_error("not modelled: a rename to a name relative to a folder");
    }

    if (offered == posix_renames::denied) {
        return refused(ERROR_ACCESS_DENIED);
    }
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(program, file_in_program, GetCurrentProcess(), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0) {
        // The program gave no handle of its own.
        return refused(ERROR_INVALID_HANDLE);
    }
    const handle file(duplicate);
    // [set-info]: renaming a file takes DELETE access on its handle.
    if ((granted_access_of(file.get()) & DELETE) == 0) {
        return refused(ERROR_ACCESS_DENIED);
    }

    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return rename_to_a_free_name(file.get(), target);
    }
    // [rename-flags] FILE_RENAME_REPLACE_IF_EXISTS: without it, an existing
    // file under the name makes the rename fail, STATUS_OBJECT_NAME_COLLISION,
    // which Windows gives as ERROR_ALREADY_EXISTS.
    if ((flags & rename_flag_replace_if_exists) == 0) {
        return refused(ERROR_ALREADY_EXISTS);
    }
    // [move] MOVEFILE_REPLACE_EXISTING: a folder is never replaced
    // (STATUS_ACCESS_DENIED).
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return refused(ERROR_ACCESS_DENIED);
    }
    // [rename-flags] FILE_RENAME_IGNORE_READONLY_ATTRIBUTE: only with it is a
    // read-only file replaced.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (flags & rename_flag_ignore_read_only) == 0) {
        return refused(ERROR_ACCESS_DENIED);
    }
    if (const DWORD refusal = refusal_of_replacing(offered); refusal != ERROR_SUCCESS) {
        return refused(refusal);
    }
    // [share], [create] FILE_SHARE_DELETE: the replaced file is deleted, as
    // by an open for DELETE, which every other handle on it with data or
    // delete access must allow by sharing deletion (a handle with neither is
    // left out of the check): otherwise STATUS_SHARING_VIOLATION. This open
    // is that check, made by Wine as Windows makes it; it shares everything,
    // so it stands in nobody's way.
    const handle replaced(CreateFileW(target.c_str(), DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!replaced.valid()) {
        return refused(GetLastError());
    }
    if (identity_of(replaced.get()) == identity_of(file.get())) {
        return emulated_call{true, ERROR_SUCCESS};  // the file is already under the name
    }
    // [rename-flags] FILE_RENAME_POSIX_SEMANTICS: the file is replaced even
    // while others hold it open, their handles stay valid, and every later
    // open of the name opens the renamed file: one atomic step.
    return replace(file.get(), target);
}

}  // namespace test_support
