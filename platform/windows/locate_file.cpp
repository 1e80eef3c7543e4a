#include "platform/windows/locate_file.h"

#include <algorithm>
#include <vector>

namespace platform::windows {

namespace {

// A full path with "\\?\" before it, which takes it as it is: no length
// limit, no device names, no other separator than the backslash.
std::wstring without_length_limit(std::wstring path) {
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (path.starts_with(L"\\\\?\\")) {
        return path;
    }
    return path.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + path.substr(2) : L"\\\\?\\" + path;
}

std::wstring working_folder() {
    std::wstring folder(MAX_PATH, L'\0');
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length >= folder.size()) {
        folder.resize(length);
        length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    }
    folder.resize(length < folder.size() ? length : 0);
    return folder;
}

}  // namespace

std::wstring full_path_of(const std::filesystem::path& name_of_file) {
    if (name_of_file.is_absolute()) {
        return without_length_limit(name_of_file.native());
    }
    std::wstring folder = working_folder();
    if (!folder.ends_with(L'\\')) {
        folder += L'\\';
    }
    return without_length_limit(folder + name_of_file.native());
}

std::optional<BY_HANDLE_FILE_INFORMATION> information_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information) == 0) {
        return std::nullopt;
    }
    return information;
}

std::optional<file_snapshot> snapshot_of(HANDLE file,
                                         const BY_HANDLE_FILE_INFORMATION& information) {
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0) {
        return std::nullopt;
    }
    file_snapshot snapshot;
    snapshot.size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    snapshot.modification_time = basic.LastWriteTime.QuadPart;
    snapshot.change_time = basic.ChangeTime.QuadPart;
    snapshot.volume = information.dwVolumeSerialNumber;
    snapshot.file_identity =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return snapshot;
}

std::optional<file_snapshot> snapshot_of(HANDLE file) {
    const std::optional<BY_HANDLE_FILE_INFORMATION> information = information_of(file);
    return information ? snapshot_of(file, *information) : std::nullopt;
}

bool is_plain_file(HANDLE file, const BY_HANDLE_FILE_INFORMATION& information) {
    return GetFileType(file) == FILE_TYPE_DISK &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

// The path of the file itself, through any links. The call gives the size
// it needs when the room is too small; under Wine it fails then instead.
std::optional<std::wstring> final_path_of(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    while (path.size() <= 65536) {
        const DWORD length = GetFinalPathNameByHandleW(
            file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (length == 0 && GetLastError() != ERROR_MORE_DATA) {
            return std::nullopt;
        }
        if (length != 0 && length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(std::max<std::size_t>(length + 1, path.size() * 2));
    }
    return std::nullopt;
}

}  // namespace

std::optional<located_file> locate_file(const std::filesystem::path& name_of_file) {
    std::wstring full_path = full_path_of(name_of_file);
    located_file located;
    located.file = handle(CreateFileW(full_path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                      share_everything, nullptr, OPEN_EXISTING, 0, nullptr));
    const std::optional<BY_HANDLE_FILE_INFORMATION> information =
        located.file.valid() ? information_of(located.file.get()) : std::nullopt;
    if (!information || !is_plain_file(located.file.get(), *information)) {
        return std::nullopt;
    }
    located.information = *information;
    const std::optional<file_snapshot> snapshot = snapshot_of(located.file.get(), *information);
    std::optional<std::wstring> path = final_path_of(located.file.get());
    if (!path) {
        // Wine gives no final path past 260 characters. The name itself
        // serves where it is no link.
        const DWORD attributes = GetFileAttributesW(full_path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            path = std::move(full_path);
        }
    }
    if (!snapshot || !path) {
        return std::nullopt;
    }
    located.snapshot = *snapshot;
    located.path = std::move(*path);
    return located;
}

bool name_leads_to(const std::wstring& path, const file_snapshot& expected) {
    const handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_everything, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    const std::optional<file_snapshot> snapshot =
        file.valid() ? snapshot_of(file.get()) : std::nullopt;
    return snapshot && *snapshot == expected;
}

std::wstring folder_of(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

}  // namespace platform::windows
