#include "platform/windows/carried_attributes.h"

// After windows.h:
#include <aclapi.h>
#include <winioctl.h>

#include <cstring>

#include "platform/windows/handle.h"
#include "platform/windows/locate_file.h"

namespace platform::windows {
namespace {

// Attributes that a file's basic information can carry over. (A read-only
// file is refused before anything is made; the attribute is given only to
// the new file of one that another program made read-only after its rename.)
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Attributes that the program carries or checks.
constexpr DWORD carried_attribute_bits =
    settable_attributes | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;

// Copies the identifier out of the descriptor it points into, so that it outlives the descriptor
// and can be compared byte by byte. A missing or invalid one becomes empty.
std::vector<unsigned char> bytes_of_sid(PSID sid) {
    if (sid == nullptr || IsValidSid(sid) == 0) {
        return {};
    }
    const auto* first = static_cast<const unsigned char*>(sid);
    return {first, first + GetLengthSid(sid)};
}

// `AclSize` counts the list's header too, so a list without entries, which lets nobody in, is not
// mistaken for a missing list, which lets everybody in.
std::vector<unsigned char> bytes_of_access_list(const ACL* list) {
    if (list == nullptr) {
        return {};
    }
    const auto* first = reinterpret_cast<const unsigned char*>(list);
    return {first, first + list->AclSize};
}

// The result points into `bytes`, so the vector has to outlive its use and must not be resized
// meanwhile.
PSID sid_in(std::vector<unsigned char>& bytes) {
    return bytes.empty() ? nullptr : static_cast<PSID>(bytes.data());
}

[[nodiscard]] bool set_access_list(const carried_attributes& wanted, HANDLE file) {
    std::vector<unsigned char> list = wanted.access_list;
    const SECURITY_INFORMATION information =
        DACL_SECURITY_INFORMATION |
        (wanted.access_list_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
    return SetSecurityInfo(file, SE_FILE_OBJECT, information, nullptr, nullptr,
                           list.empty() ? nullptr : reinterpret_cast<PACL>(list.data()),
                           nullptr) == ERROR_SUCCESS;
}

// Where this user may set them; a user who may not keeps the file, owned by
// the user, as every program that rewrites a file does.
void set_owner_and_group(const carried_attributes& wanted, HANDLE file) {
    std::vector<unsigned char> owner = wanted.owner;
    std::vector<unsigned char> group = wanted.group;
    SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                    sid_in(owner), sid_in(group), nullptr, nullptr);
}

[[nodiscard]] bool read_all(HANDLE file, std::string& content) {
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

bool same_access_list(const carried_attributes& one, const carried_attributes& other) {
    return one.access_list == other.access_list &&
           one.access_list_protected == other.access_list_protected;
}

}  // namespace

std::optional<carried_attributes> carried_attributes_of(HANDLE file) {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL access_list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Owner, group and list are pointers into `descriptor`, the one block to free, so they have to
    // be copied before `LocalFree`.
    if (GetSecurityInfo(
            file, SE_FILE_OBJECT,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &owner, &group, &access_list, nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    carried_attributes attributes;
    attributes.owner = bytes_of_sid(owner);
    attributes.group = bytes_of_sid(group);
    attributes.access_list = bytes_of_access_list(access_list);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // The result is kept rather than acted on at once, so that the descriptor is freed on failure
    // too.
    const bool control_read = GetSecurityDescriptorControl(descriptor, &control, &revision) != 0;
    attributes.access_list_protected = (control & SE_DACL_PROTECTED) != 0;
    LocalFree(descriptor);
    FILE_BASIC_INFO basic{};
    if (!control_read ||
        GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0) {
        return std::nullopt;
    }
    // Drops the bits that are not carried, so that they never count as a change. A plain file's
    // `FILE_ATTRIBUTE_NORMAL` (0x80) becomes 0 here.
    attributes.attributes = basic.FileAttributes & carried_attribute_bits;
    attributes.creation_time = basic.CreationTime.QuadPart;
    return attributes;
}

bool carry_after_the_content(const carried_attributes& carried, HANDLE new_handle) {
    const std::optional<carried_attributes> present = carried_attributes_of(new_handle);
    if (!present) {
        return false;
    }
    if (!same_access_list(*present, carried)) {
        // Set, and shown back as it was set: a system that keeps access
        // lists otherwise (Wine keeps them as Unix permissions, and cannot
        // keep every list) may have given the new file a wider one, which
        // would open a private file to others.
        if (!set_access_list(carried, new_handle)) {
            return false;
        }
        const std::optional<carried_attributes> set = carried_attributes_of(new_handle);
        if (!set || !same_access_list(*set, carried)) {
            return false;
        }
    }
    if (present->owner != carried.owner || present->group != carried.group) {
        set_owner_and_group(carried, new_handle);
    }
    return true;
}

bool carry_right_before_the_swap(const carried_attributes& carried, HANDLE new_handle) {
    if ((carried.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        DWORD returned = 0;
        if (DeviceIoControl(new_handle, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                            &returned, nullptr) == 0) {
            return false;
        }
    }
    const std::optional<BY_HANDLE_FILE_INFORMATION> information = information_of(new_handle);
    if (!information ||
        (carried.attributes & FILE_ATTRIBUTE_ENCRYPTED & ~information->dwFileAttributes) != 0) {
        return false;
    }
    FILE_BASIC_INFO basic{};
    basic.CreationTime.QuadPart = carried.creation_time;
    basic.FileAttributes = carried.attributes & settable_attributes;
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return SetFileInformationByHandle(new_handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

bool carry_changes(const carried_attributes& before, const carried_attributes& now,
                   HANDLE new_handle) {
    // The attributes first: under Wine the read-only attribute is part of a
    // file's Unix permissions, and so of the access list that it shows; the
    // new file given the attribute shows the old one's list again, and
    // nothing more is set.
    if ((before.attributes != now.attributes || before.creation_time != now.creation_time) &&
        !carry_right_before_the_swap(now, new_handle)) {
        return false;
    }
    if (before.owner != now.owner || before.group != now.group || !same_access_list(before, now)) {
        return carry_after_the_content(now, new_handle);
    }
    return true;
}

std::optional<std::vector<named_stream>> named_streams_of(HANDLE file, const std::wstring& path) {
    std::vector<unsigned char> list(64 * 1024);
    while (GetFileInformationByHandleEx(file, FileStreamInfo, list.data(),
                                        static_cast<DWORD>(list.size())) == 0) {
        // The list grows fourfold from 64 KiB through 256 KiB, 1 MiB and 4 MiB to 16 MiB (1 <<
        // 24). If even that is too small, the streams count as unreadable.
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
        // `StreamNameLength` is in bytes and the name need not end in a null, so the length is
        // divided by the size of a character.
        const std::wstring_view name(stream->StreamName, stream->StreamNameLength / sizeof(WCHAR));
        // "::$DATA" is the file's own unnamed content, which is not a named stream.
        if (!name.empty() && name != L"::$DATA") {
            named_stream copy{std::wstring(name), {}};
            // The listed name starts with a colon, so joining it to the path gives the stream's
            // full name, such as "a.txt:Zone.Identifier:$DATA".
            const handle source(CreateFileW((path + copy.name).c_str(), GENERIC_READ,
                                            share_everything, nullptr, OPEN_EXISTING, 0, nullptr));
            // One unreadable stream fails the whole call, so the caller cannot take a partial list
            // for a complete one.
            if (!source.valid() || !read_all(source.get(), copy.content)) {
                return std::nullopt;
            }
            streams.push_back(std::move(copy));
        }
        // Offsets count from the current entry, and 0 marks the last one. The test comes after the
        // entry is handled, so the last is not skipped.
        if (stream->NextEntryOffset == 0) {
            return streams;
        }
        offset += stream->NextEntryOffset;
    }
}

bool write_named_streams(const std::wstring& path, const std::vector<named_stream>& streams) {
    for (const named_stream& stream : streams) {
        // `CREATE_ALWAYS` replaces a stream of that name, and creates one that has no content as
        // well.
        const handle copy(CreateFileW((path + stream.name).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, 0, nullptr));
        // Ends at the first failure and leaves the streams written so far in place.
        if (!copy.valid() || !write_all(copy.get(), stream.content)) {
            return false;
        }
    }
    return true;
}

}  // namespace platform::windows
