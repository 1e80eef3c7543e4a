// What the swap matrices of both systems share: the file whose repair they
// stop at every moment, what other programs write to it, and words for what
// a file holds when a cell fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/end_to_end.h"

namespace end_to_end {

inline constexpr std::string_view file_name = "hands.txt";
// Where another program moves the file before it starts a new one.
inline constexpr std::string_view moved_name = "archived.txt";

// With the native line end, as the program writes it: a repair changes the
// cash-out line and nothing else.
inline const std::string& old_content() {
    static const std::string content = repairable_hand("Hero", "$10", platform::native_line_end);
    return content;
}

inline const std::string& repaired_content() {
    static const std::string content = repaired(old_content(), "Hero", "$10");
    return content;
}

// "hand #0" or "hands #0 to #N".
inline std::string hands_named(int count) {
    return count == 1 ? "hand #0" : "hands #0 to #" + std::to_string(count - 1);
}

// What `content` is, in words, for a failure's message.
inline std::string what_is(const std::optional<std::string>& content) {
    if (!content) {
        return "no file";
    }
    if (*content == new_days_hand()) {
        return "the other program's new file";
    }
    for (const auto& [base, name] : {std::pair(old_content(), "the old content"),
                                     std::pair(repaired_content(), "the repaired content")}) {
        if (!content->starts_with(base)) {
            continue;
        }
        std::string_view rest = std::string_view(*content).substr(base.size());
        int hands = 0;
        while (rest.starts_with(appended_hand(hands))) {
            rest.remove_prefix(appended_hand(hands++).size());
        }
        std::string text = name;
        if (hands > 0) {
            text += " and appended " + hands_named(hands);
        }
        if (!rest.empty()) {
            text += " and " + std::to_string(rest.size()) + " bytes more";
        }
        return text;
    }
    return std::to_string(content->size()) + " bytes, neither the old nor the repaired content";
}

}  // namespace end_to_end
