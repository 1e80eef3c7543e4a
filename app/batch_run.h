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

// What one listing of the working directory gives the run.
struct names_found {
    // The matching names, in the order of the listing.
    std::vector<std::filesystem::path> txt_files;
    // Those of them that are symbolic links, as the listing says: a killed
    // run may have left a temporary file beside the file one leads to.
    std::vector<std::filesystem::path> links;
    // Names that this program gives its temporary files, which a run that
    // was killed may have left there.
    std::vector<std::filesystem::path> temporaries_left_behind;
};

// Lists the working directory once; sub-directories are not entered.
names_found find_txt_files();

// Reads, repairs and rewrites one file; true only when it was repaired and
// the repaired content is under its name. Never throws.
bool repair_file(platform::run_state& run, const std::filesystem::path& name_of_file,
                 hand_history::file_data_reader& reader);

// The run from the listing to the closing prompt; gives the exit status.
int run();

}  // namespace batch_run
