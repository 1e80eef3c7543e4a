// Helpers shared by the end-to-end tests: files as bytes, the texts the
// program shows, and a folder prepared with files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace end_to_end {

namespace fs = std::filesystem;

using test_support::closing_prompt;

inline fs::path path_from_utf8(std::string_view name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

inline std::string utf8_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Line ends of every kind as line feeds.
inline std::string with_line_feeds(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            result += text[i];
        }
    }
    return result;
}

// Line feeds as the platform's native line end.
inline std::string with_native_line_ends(std::string_view text) {
    std::string result;
    for (char c : text) {
        if (c == '\n') {
            result += platform::native_line_end;
        } else {
            result += c;
        }
    }
    return result;
}

inline std::string done_line(std::string_view name) {
    return "Файл " + std::string(name) + " исправлен\n";
}

inline std::string error_line(std::string_view name) {
    return "В файле " + std::string(name) + " ничего не найдено\n";
}

// A time well in the past, so that any rewrite shows in the modification time;
// in whole seconds, which every file system keeps exactly.
inline fs::file_time_type an_old_time() {
    return std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                    std::chrono::hours(24 * 30));
}

// A small hand whose cash-out line the rule repairs to "<player> collected <pot> from pot".
inline std::string repairable_hand(std::string_view player = "Hero", std::string_view pot = "$10",
                                   std::string_view line_end = "\r\n") {
    std::string hand;
    for (std::string_view line :
         {std::string_view("*** SHOW DOWN ***"), std::string_view("Hero: shows [Ah Ac]")}) {
        hand.append(line).append(line_end);
    }
    hand.append(player).append(" cashed out the hand for $5 | Cash Out Fee $0.05").append(line_end);
    hand.append("*** SUMMARY ***").append(line_end);
    hand.append("Total pot ").append(pot).append(" | Rake $1").append(line_end);
    hand.append("Board [Qs 7c Qd 8d 9d]").append(line_end);
    return hand;
}

// Hands that another program writes while the program works, with the native
// line end, as a file the program rewrote has them.
// A hand that a poker client appends: numbered, and without a cash-out or a
// collection, so that a repair of the file's own hand stays the same.
inline std::string appended_hand(int number) {
    return with_native_line_ends(
        "Client Hand #" + std::to_string(number) +
        ": Hold'em No Limit ($0.25/$0.50)\nSeat 1: Client ($50 in "
        "chips)\nClient: folds\n*** SUMMARY ***\nTotal pot $0 | Rake $0\n\n");
}

inline std::string appended_hands(int count) {
    std::string hands;
    for (int number = 0; number < count; ++number) {
        hands += appended_hand(number);
    }
    return hands;
}

// What a client starts under the name once it has moved the file away.
inline std::string new_days_hand() {
    return with_native_line_ends(
        "New Day Hand #1: Hold'em No Limit ($0.25/$0.50)\nSeat 1: Hero ($50 in chips)\n\n");
}

// What the program made of `original` when it repaired it: native line ends
// everywhere, and the last cash-out line swapped for the collection line.
inline std::string repaired(std::string_view original, std::string_view player,
                            std::string_view pot) {
    std::string text = with_line_feeds(original);
    const std::size_t marker = text.rfind("cashed out the hand");
    const std::size_t begin =
        text.rfind('\n', marker) == std::string::npos ? 0 : text.rfind('\n', marker) + 1;
    const std::size_t end = text.find('\n', marker);
    text.replace(begin, end - begin,
                 std::string(player) + " collected " + std::string(pot) + " from pot");
    return with_native_line_ends(text);
}

// The status lines of a run's output, and what follows the last of them.
struct report {
    std::vector<std::string> status_lines;
    std::string after_last_line;
};

inline report report_of(const std::string& output) {
    report result;
    std::size_t begin = 0;
    for (std::size_t end = output.find('\n'); end != std::string::npos;
         end = output.find('\n', begin)) {
        result.status_lines.push_back(output.substr(begin, end + 1 - begin));
        begin = end + 1;
    }
    result.after_last_line = output.substr(begin);
    return result;
}

// The names in a folder, in the order of its listing.
inline std::vector<std::string> listing_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(utf8_of(entry.path().filename()));
    }
    return names;
}

// The names in `folder` besides `expected`: anything left behind.
inline std::vector<std::string> other_entries(const fs::path& folder,
                                              const std::vector<std::string>& expected) {
    std::vector<std::string> others;
    for (const std::string& name : listing_of(folder)) {
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
            others.push_back(name);
        }
    }
    return others;
}

}  // namespace end_to_end
