// A rename with POSIX semantics (SetFileInformationByHandle with
// FileRenameInfoEx and FILE_RENAME_FLAG_POSIX_SEMANTICS), performed for a
// program under Wine, which does not offer it, as Windows documents it. The
// call stopper (tests/support/call_stopper.cpp) answers the program's call
// with it, so that the path every user of Windows 10 and later on NTFS takes
// runs in the tests.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// What a volume offers.
enum class posix_renames {
    // Not at all: the call goes to Wine as it is (which refuses it).
    missing,
    // Every one, as NTFS from Windows 10 1607 on.
    offered,
    // Only those that replace no file; one that would replace a file is
    // refused as unsupported (ERROR_NOT_SUPPORTED), nothing done.
    offered_without_replacing,
    // The same, refused as a file system that ignores the POSIX flag refuses
    // a classic replace of a file that is open (ERROR_ACCESS_DENIED).
    offered_without_replacing_denied,
    // None: every one is refused with ERROR_ACCESS_DENIED, an error that
    // says nothing of whether the volume offers them.
    denied,
};

// The error with which the volume refuses a rename with POSIX semantics that
// would replace a file: ERROR_SUCCESS where it replaces it.
DWORD refusal_of_replacing(posix_renames offered);

// Renames `from` over `to` (full Windows paths) as a Linux process does,
// through rename(2): no Windows sharing binds it, as none binds a writer on a
// network share's server. ERROR_SUCCESS, or the Linux error number.
DWORD rename_as_a_linux_process(const std::wstring& from, const std::wstring& to);

// Appends `text` to the file (a full Windows path) as a Linux process does,
// through open(2), write(2) and close(2): no Windows sharing binds it.
// ERROR_SUCCESS, or the Linux error number.
DWORD append_as_a_linux_process(const std::wstring& file, const std::string& text);

// Creates the file (a full Windows path, which must not exist) with `text`
// as a Linux process does, through open(2) with O_CREAT and O_EXCL, write(2)
// and close(2). ERROR_SUCCESS, or the Linux error number.
DWORD create_as_a_linux_process(const std::wstring& file, const std::string& text);

// The file's Unix permission bits (st_mode & 07777) as Linux shows them, as
// Wine keeps a file's access list and read-only attribute; nothing where it
// cannot be had.
std::optional<unsigned> linux_mode_of(const std::wstring& file);

// How the emulated call ended: its return value (TRUE or FALSE) and, for
// FALSE, the error that GetLastError gives the program afterwards.
struct emulated_call {
    bool succeeded = false;
    DWORD error = ERROR_SUCCESS;
};

// Performs the call SetFileInformationByHandle(file, FileRenameInfoEx,
// buffer) of `program`, whose handle `file` is and whose buffer was copied
// into `buffer`. Nothing where the call is not one with POSIX semantics: the
// call then goes to the system unchanged. Throws (with what is missing) for a
// call that the emulation does not model.
std::optional<emulated_call> perform_posix_rename(HANDLE program, HANDLE file,
                                                  const std::vector<unsigned char>& buffer,
                                                  posix_renames offered);

}  // namespace test_support
