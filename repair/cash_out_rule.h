// The repair rule: the last "cashed out the hand" line of a file becomes an
// ordinary pot-collection line, unless a pot collection is recorded near it.
//
// The names the rule gives what it works with, and what they hold here:
// - list_of_file_data: the file's lines, held as its bytes with lines
//   addressed by offsets (list_of_file_data.h).
// - checking_true: whether the file has a cash-out line at all.
// - index_of_cashed: the last cash-out line, as a line_in_file (where it
//   begins and ends in the content), not as a line number.
// - check_collected_from, check_collected_to, check_collected_to_second: the
//   first line of the look-behind window, where the cash-out line begins (the
//   two windows meet there), and the last line of the look-ahead window.
// - check_here, and_check_here: the two windows, as views of the content.
// - stroke_total_pot: the line two below the cash-out line; total_pot, its
//   third word.
// - name_of_player: the text before the marker on the cash-out line, cut at
//   the very marker that the search looked for.
// - correct_value: the line that takes the cash-out line's place.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "repair/list_of_file_data.h"

namespace hand_history {

inline constexpr std::string_view cash_out_marker = "cashed out the hand";
inline constexpr std::string_view collected_word = "collected";
inline constexpr std::size_t look_behind_lines = 10;
inline constexpr std::size_t look_ahead_lines = 6;  // the cash-out line and five after it
inline constexpr std::size_t total_pot_line_offset = 2;
inline constexpr std::size_t total_pot_word_index = 2;  // the third word

enum class fix_outcome { done, nothing_found };

// Replaces the last cash-out line of the list when the rule allows it. On
// `nothing_found` the list holds the same lines as it was passed in (a
// replacement still pending in it has been applied to its working copy, which
// changes no line).
fix_outcome fix_cashed_out_hand(list_of_file_data& list_of_file_data);

// The words of a line: the longest runs of bytes that are not white space.
// White space is space, tab, line feed, vertical tab, form feed, carriage
// return, the separators 0x1C to 0x1F and the no-break space 0xA0.
std::vector<std::string_view> split_words(std::string_view line);

// The player's name on a cash-out line, one that holds `marker` (the marker
// that the rule searched for, passed in so that the search and the cut can
// never differ): the text before the first marker on the line without the
// white space around it. A no-break space is white space, except for a 0xA0
// byte that ends a UTF-8 letter ("Р" is D0 A0). When nothing but white space
// stands before the marker, the first word of the line.
std::string_view player_name_of_cash_out_line(std::string_view line, std::string_view marker);

// Where `needle` last occurs in `text`, or npos.
std::size_t find_last_occurrence(std::string_view text, std::string_view needle);

}  // namespace hand_history
