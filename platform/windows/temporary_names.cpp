/*
 * Makes and recognises temporary names from one shared prefix, suffix and digit count, so a name
 * that temporary_path_beside builds passes is_temporary_leaf once its folder is taken off.
 */
#include "platform/windows/temporary_names.h"

#include <windows.h>
// After windows.h:
#include <ntsecapi.h>

#include <string_view>

#include "platform/files.h"
#include "platform/windows/locate_file.h"

namespace platform::windows {
namespace {

constexpr std::wstring_view prefix = L".hand_history_repair-";
constexpr std::wstring_view suffix = L".tmp";
constexpr std::size_t random_digits = 16;

}  // namespace

std::wstring temporary_path_beside(const std::wstring& target) {
    unsigned long long random = 0;
    if (RtlGenRandom(&random, sizeof random) == FALSE) {
        static unsigned long long counter = 0;
        // The changing counter keeps two calls within one clock tick from giving the same number.
        random = (GetTickCount64() << 20) ^
                 (static_cast<unsigned long long>(GetCurrentProcessId()) << 40) ^ ++counter;
    }
    std::wstring hex(random_digits, L'0');
    // The lowest four bits go last and unused places keep their zeros: 0x2f becomes fourteen zeros
    // and then 2f.
    for (std::size_t digit = random_digits; digit-- > 0;) {
        hex[digit] = L"0123456789abcdef"[random & 0xF];
        random >>= 4;
    }
    return folder_of(target) + std::wstring(prefix) + hex + std::wstring(suffix);
}

bool is_temporary_leaf(const std::wstring& name) {
    const std::wstring_view text = name;
    // The length, 21 + 16 + 4 = 41, is compared first, as substr throws when it starts past the
    // end.
    return text.size() == prefix.size() + random_digits + suffix.size() &&
           text.starts_with(prefix) && text.ends_with(suffix) &&
           text.substr(prefix.size(), random_digits).find_first_not_of(L"0123456789abcdef") ==
               std::wstring_view::npos;
}

}  // namespace platform::windows

namespace platform {

bool is_temporary_name(const std::filesystem::path& name) {
    return windows::is_temporary_leaf(name.native());
}

}  // namespace platform
