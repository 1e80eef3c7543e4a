// Properties of the repair rule on any content:
// - nothing_found leaves the lines exactly as they were;
// - done replaces exactly one line, the last one holding the marker, keeps the
//   number of lines, and the new line ends in a line feed and holds no marker;
// - the repaired list survives writing and reading again;
// - the search for the marker finds what std::string_view::rfind finds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "repair/cash_out_rule.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    require(hand_history::find_last_occurrence(content, hand_history::cash_out_marker) ==
            content.rfind(hand_history::cash_out_marker));
    hand_history::list_of_file_data list(content);
    const std::vector<std::string> before = list.lines();
    const hand_history::fix_outcome outcome = hand_history::fix_cashed_out_hand(list);
    const std::vector<std::string> after = list.lines();

    if (outcome == hand_history::fix_outcome::nothing_found) {
        require(after == before);
        return 0;
    }
    require(after.size() == before.size());
    std::size_t changed = 0;
    std::size_t changed_index = 0;
    for (std::size_t index = 0; index < after.size(); ++index) {
        if (after[index] != before[index]) {
            ++changed;
            changed_index = index;
        }
    }
    require(changed == 1);
    const std::string& new_line = after[changed_index];
    require(new_line.ends_with(" from pot\n"));
    require(new_line.find(hand_history::cash_out_marker) == std::string::npos);
    require(before[changed_index].find(hand_history::cash_out_marker) != std::string::npos);
    for (std::size_t index = changed_index + 1; index < before.size(); ++index) {
        require(before[index].find(hand_history::cash_out_marker) == std::string::npos);
    }

    std::string rewritten;
    require(list.write_with_line_ends("\r\n", [&](std::string_view chunk) {
        rewritten.append(chunk);
        return true;
    }));
    require(hand_history::list_of_file_data(rewritten).lines() == after);
    return 0;
}
