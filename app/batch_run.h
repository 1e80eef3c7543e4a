// The whole run: every "*.txt" file of the working directory is repaired in
// turn and reported with one coloured status line, then the program waits for
// Enter.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "repair/history_file.h"

namespace batch_run {

inline constexpr std::string_view text_for_print_done_before_name = "Файл ";
inline constexpr std::string_view text_for_print_done_after_name = " исправлен";
inline constexpr std::string_view text_for_print_error_before_name = "В файле ";
inline constexpr std::string_view text_for_print_error_after_name = " ничего не найдено";
inline constexpr std::string_view closing_prompt = "Нажми Enter что бы закрыть окно...";

// Whether a bare name matches "*.txt": something, then ".txt" at the very end.
// A name that begins with a dot is never taken.
bool name_matches_txt_pattern(const std::filesystem::path& name_of_file, bool ignore_letter_case);

// The matching names of the working directory, in the order of its listing;
// the names of temporary files that earlier runs left there go to
// `temporaries_left_behind`, and those of the matching names that are
// symbolic links to `links`, when they are given.
std::vector<std::filesystem::path> find_txt_files(
    std::vector<std::filesystem::path>* temporaries_left_behind = nullptr,
    std::vector<std::filesystem::path>* links = nullptr);

// Reads, repairs and rewrites one file; true only when it was repaired and
// the repaired content is under its name. Never throws.
bool repair_file(const std::filesystem::path& name_of_file, hand_history::file_data_reader& reader);

// The run from the listing to the closing prompt; gives the exit status.
int run();

}  // namespace batch_run
