// The files through which a test and the call stopper tell each other that
// the program is held and what it is to do next.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/windows/handle.h"

namespace test_support {

// Written beside and renamed into place, so that whoever waits for the name
// finds the whole text; whether that worked.
inline bool put_whole_file(const std::wstring& path, std::string_view text) {
    const std::wstring unfinished = path + L".unfinished";
    platform::windows::handle file(CreateFileW(unfinished.c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.valid() && platform::windows::write_all(file.get(), text) &&
           CloseHandle(file.release()) != 0 &&
           MoveFileExW(unfinished.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace test_support
