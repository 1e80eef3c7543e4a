// The cost per byte of the repair rule's search, as the program meets it:
// every "*.txt" file of the working directory is read whole into one reused
// buffer, as the program reads it, and right after its read the search for
// the last cash-out marker is timed, then the whole rule (the search, the
// lines cut around what it found, the windows and the new line). Only the
// rule's time is counted, not the reading. Prints the nanoseconds a byte of
// each, the median of five passes over the folder.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/whole_file.h"
#include "repair/cash_out_rule.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        std::string name = entry.path().filename().string();
        if (is_hand_history_name(name)) {
            names.push_back(std::move(name));
        }
    }
    constexpr std::size_t passes = 5;
    std::array<double, passes> search_seconds{};
    std::array<double, passes> rule_seconds{};
    std::vector<char> buffer;
    std::size_t bytes = 0;
    std::size_t found = 0;
    for (std::size_t pass = 0; pass < passes; ++pass) {
        bytes = 0;
        found = 0;
        for (const std::string& name : names) {
            std::size_t size = 0;
            mode_t permissions = 0;
            if (!read_whole_file(name, buffer, size, permissions)) {
                continue;
            }
            const std::string_view content(buffer.data(), size);
            bytes += size;
            clock_type::time_point start = clock_type::now();
            found += hand_history::find_last_occurrence(content, hand_history::cash_out_marker) !=
                     std::string_view::npos;
            search_seconds[pass] += seconds_since(start);
            int loans_out = 0;
            hand_history::list_of_file_data list(content, hand_history::loan_of_bytes(loans_out));
            start = clock_type::now();
            found += hand_history::fix_cashed_out_hand(list) == hand_history::fix_outcome::done;
            rule_seconds[pass] += seconds_since(start);
        }
    }
    const auto median = [](std::array<double, passes> values) {
        std::sort(values.begin(), values.end());
        return values[passes / 2];
    };
    const double per_byte = bytes == 0 ? 0 : 1e9 / static_cast<double>(bytes);
    std::printf("%.4f %.4f %zu\n", median(search_seconds) * per_byte,
                median(rule_seconds) * per_byte, found);
    return 0;
}
