// The repair rule: the last "cashed out the hand" line of a file becomes an
// ordinary pot-collection line, unless a pot collection is recorded near it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "repair/history_file.h"

namespace hand_history {

inline constexpr std::string_view cash_out_marker = "cashed out the hand";
inline constexpr std::string_view collected_word = "collected";
inline constexpr std::size_t look_behind_lines = 10;
inline constexpr std::size_t look_ahead_lines = 6;  // the cash-out line and five after it
inline constexpr std::size_t total_pot_line_offset = 2;
inline constexpr std::size_t total_pot_word_index = 2;  // the third word

enum class fix_outcome { done, nothing_found };

// Replaces the last cash-out line of the list when the rule allows it. On
// `nothing_found` the list is exactly as it was passed in.
fix_outcome fix_cashed_out_hand(list_of_file_data& list_of_file_data);

// The words of a line: the longest runs of bytes that are not white space.
// White space is space, tab, line feed, vertical tab, form feed, carriage
// return, the separators 0x1C to 0x1F and the no-break space 0xA0.
std::vector<std::string_view> split_words(std::string_view line);

// The player's name on a cash-out line: the text before the marker without the
// white space around it. A no-break space is white space, except for a 0xA0
// byte that ends a UTF-8 letter ("Р" is D0 A0). When nothing but white space
// stands before the marker, the first word of the line.
std::string_view player_name_of_cash_out_line(std::string_view line);

// Where `needle` last occurs in `text`, or npos.
std::size_t find_last_occurrence(std::string_view text, std::string_view needle);

}  // namespace hand_history
