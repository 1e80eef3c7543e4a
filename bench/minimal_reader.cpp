// The floor of any program doing this job: reads every "*.txt" file of the
// working directory whole, once, and searches it for the cash-out marker.
// Prints how many files hold it.

#include <string.h>

#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include "bench/whole_file.h"

int main() {
    constexpr std::string_view marker = "cashed out the hand";
    std::vector<char> buffer;
    long with_marker = 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        std::size_t size = 0;
        mode_t permissions = 0;
        if (!is_hand_history_name(name) || !read_whole_file(name, buffer, size, permissions)) {
            continue;
        }
        with_marker += ::memmem(buffer.data(), size, marker.data(), marker.size()) != nullptr;
    }
    std::cout << with_marker << "\n";
    return 0;
}
