/*
 * Turns a name into the file it finally leads to, with an open handle, a snapshot and a path.
 * locate_file builds the full path, opens it, turns down what is not a plain file, and then takes
 * the size, times, identity and final path from that one handle, so they belong to the same file
 * even if the name is given to another meanwhile. Where the system gives no final path,
 * is_the_entry_itself decides whether the name may serve instead. Files are told apart by volume
 * and file index, not by path. Failed system calls come back as empty optionals or as a
 * location_problem.
 */
#include "platform/windows/locate_file.h"

#include <algorithm>
#include <vector>

namespace platform::windows {

namespace {

// A full path with "\\?\" before it, which takes it as it is: no length
// limit, no device names, no other separator than the backslash.
std::wstring without_length_limit(std::wstring path) {
    // The slashes go first: the tests below look for backslashes, so "//server/share" is
    // recognised as a network path only once converted.
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (path.starts_with(L"\\\\?\\")) {
        return path;
    }
    // "C:\a" becomes "\\?\C:\a", while "\\server\share\a" loses its two leading backslashes and
    // becomes "\\?\UNC\server\share\a".
    return path.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + path.substr(2) : L"\\\\?\\" + path;
}

std::wstring working_folder_path() {
    std::wstring folder(MAX_PATH, L'\0');
    DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    // On success the length leaves out the closing null; when the room is too small it is the size
    // needed with the null. A length equal to or above the size therefore means asking again.
    if (length >= folder.size()) {
        folder.resize(length);
        length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    }
    // A failed call (length 0), or a folder that grew longer between the two calls, gives an empty
    // string.
    folder.resize(length < folder.size() ? length : 0);
    return folder;
}

}  // namespace

std::wstring full_path_of(const std::filesystem::path& name_of_file) {
    if (name_of_file.is_absolute()) {
        return without_length_limit(name_of_file.native());
    }
    if (name_of_file.has_parent_path() || name_of_file.native().find(L':') != std::wstring::npos) {
        // Not a name of the working folder: a Linux name with a backslash or
        // a colon, which Wine lists as it is. Its path would lead elsewhere:
        // into another folder, or to a drive or a named stream.
        return std::wstring();
    }
    std::wstring folder = working_folder_path();
    // The root of a drive, "C:\", already ends with its separator.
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

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& information) {
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32: high 1
    // and low 5 give 4294967301.
    return {
        information.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

std::optional<file_identity> identity_of(HANDLE file) {
    const std::optional<BY_HANDLE_FILE_INFORMATION> information = information_of(file);
    return information ? std::optional(identity_of(*information)) : std::nullopt;
}

std::optional<file_snapshot> snapshot_of(HANDLE file,
                                         const BY_HANDLE_FILE_INFORMATION& information) {
    // The information passed in has no change time, hence this second query on the same handle.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0) {
        return std::nullopt;
    }
    file_snapshot snapshot;
    snapshot.size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    snapshot.modification_time = basic.LastWriteTime.QuadPart;
    snapshot.change_time = basic.ChangeTime.QuadPart;
    snapshot.identity = identity_of(information);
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
    // The room at least doubles each time, also when the call fails without naming a size: 260,
    // 520 and so on up to 33280. The next doubling, 66560, passes the limit and ends the search
    // with nothing.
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

location locate_file(const std::filesystem::path& name_of_file) {
    std::wstring full_path = full_path_of(name_of_file);
    // The problem starts as missing, so each early return that sets no other one reports that, a
    // failed snapshot or path included.
    location result;
    located_file& located = result.file;
    located.file = opened_for_a_look(full_path);
    const std::optional<BY_HANDLE_FILE_INFORMATION> information =
        located.file.valid() ? information_of(located.file.get()) : std::nullopt;
    if (!information) {
        return result;
    }
    if (!is_plain_file(located.file.get(), *information)) {
        result.problem = location_problem::not_regular;
        return result;
    }
    located.information = *information;
    const std::optional<file_snapshot> snapshot = snapshot_of(located.file.get(), *information);
    std::optional<std::wstring> path = final_path_of(located.file.get());
    if (!path && is_the_entry_itself(located.file.get(), full_path)) {
        // Wine gives no final path past 260 characters. The name itself
        // serves where it leads to no other file.
        path = std::move(full_path);
    }
    if (!snapshot || !path) {
        return result;
    }
    located.snapshot = *snapshot;
    located.path = std::move(*path);
    result.problem = location_problem::none;
    return result;
}

namespace {

// The path of the open file or folder on its volume ("\folder\name"),
// through any links.
std::optional<std::wstring> path_on_volume_of(HANDLE file) {
    std::vector<unsigned char> information(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    if (GetFileInformationByHandleEx(file, FileNameInfo, information.data(),
                                     static_cast<DWORD>(information.size())) == 0) {
        return std::nullopt;
    }
    const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(information.data());
    // FileNameLength counts bytes and the name need not end with a null, so the length is given
    // explicitly.
    return std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));
}

}  // namespace

bool is_the_entry_itself(HANDLE file, const std::wstring& full_path) {
    const std::wstring folder_path = folder_of(full_path);
    // Opening the folder follows links in the folder part, so those do not count against the name;
    // just the last component is tested. If "C:\link" leads to "\data", "a.txt" in it is expected
    // at "\data\a.txt", and a file found at "\other\b.txt" is refused. A folder opens only with
    // FILE_FLAG_BACKUP_SEMANTICS.
    const handle folder(CreateFileW(folder_path.c_str(), FILE_READ_ATTRIBUTES, share_everything,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::optional<BY_HANDLE_FILE_INFORMATION> folder_information =
        folder.valid() ? information_of(folder.get()) : std::nullopt;
    const std::optional<BY_HANDLE_FILE_INFORMATION> file_information = information_of(file);
    std::optional<std::wstring> expected =
        folder.valid() ? path_on_volume_of(folder.get()) : std::nullopt;
    const std::optional<std::wstring> found = path_on_volume_of(file);
    // Paths on a volume do not name the volume, so equal paths on two volumes would pass without
    // the identity check.
    if (!folder_information || !file_information || !expected || !found ||
        identity_of(*folder_information).volume != identity_of(*file_information).volume) {
        return false;
    }
    if (!expected->ends_with(L'\\')) {
        *expected += L'\\';
    }
    *expected += full_path.substr(folder_path.size());
    // Case is ignored, as the name may be given as "A.TXT" where the entry is listed as "a.txt".
    return CompareStringOrdinal(expected->c_str(), static_cast<int>(expected->size()),
                                found->c_str(), static_cast<int>(found->size()),
                                TRUE) == CSTR_EQUAL;
}

handle opened_for_a_look(const std::wstring& path) {
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows links to their target, which
    // locate_file and name_leads_to rely on.
    return handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, share_everything,
                              nullptr, OPEN_EXISTING, 0, nullptr));
}

bool name_leads_to(const std::wstring& path, const file_identity& identity) {
    const handle file = opened_for_a_look(path);
    // An identity that cannot be read is an empty optional, which equals no identity, so the
    // answer is then false.
    return file.valid() && identity_of(file.get()) == identity;
}

std::wstring folder_of(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    // Keeping the separator lets is_the_entry_itself cut off the folder part by its length and be
    // left with the bare name.
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

}  // namespace platform::windows
