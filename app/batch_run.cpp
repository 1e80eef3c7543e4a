#include "app/batch_run.h"

#include <algorithm>
#include <system_error>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/interruptions.h"
#include "repair/cash_out_rule.h"

namespace batch_run {
namespace {

template <typename character>
bool is_letter(character c, char lower_case, bool ignore_letter_case) {
    return c == static_cast<character>(lower_case) ||
           (ignore_letter_case && c == static_cast<character>(lower_case - 'a' + 'A'));
}

void show_status_of(const std::filesystem::path& name_of_file, bool repaired) {
    const std::string name = platform::display_name(name_of_file);
    if (repaired) {
        const std::string text_for_print_done = std::string(text_for_print_done_before_name) +
                                                name + std::string(text_for_print_done_after_name);
        platform::print_status(platform::status_colours::white_on_green, text_for_print_done,
                               platform::status_delivery::at_once);
    } else {
        const std::string text_for_print_error = std::string(text_for_print_error_before_name) +
                                                 name +
                                                 std::string(text_for_print_error_after_name);
        platform::print_status(platform::status_colours::white_on_red, text_for_print_error,
                               platform::status_delivery::may_be_gathered);
    }
}

// The whole name as listed, without the folder before it: under Wine a Linux
// name may hold a backslash, which Windows takes for a separator, or a colon,
// which Windows takes for a drive ("a:b.txt", which the listing then gives
// alone).
std::filesystem::path name_as_listed(const std::filesystem::path& listed) {
    const auto& whole = listed.native();
    if (whole.size() > 2 && whole[0] == '.' &&
        (whole[1] == '/' || whole[1] == std::filesystem::path::preferred_separator)) {
        return std::filesystem::path(whole.substr(2));
    }
    return listed;
}

// How many files after the one in work the system is asked to read ahead,
// where the run's reads wait for the disk.
constexpr std::size_t files_read_ahead = 16;

// Asks for the files after `in_work` up to `files_read_ahead` of them, each
// once, `asked_up_to` being the first that has not been asked for yet: in
// batches, whenever half of them or fewer are left asked for, as requests
// that come together let a virtual disk take several with one notice. Nothing is
// asked where the reads so far found their files in memory.
void read_ahead_of(platform::run_state& run, const std::vector<std::filesystem::path>& names,
                   std::size_t in_work, std::size_t& asked_up_to) {
    asked_up_to = std::max(asked_up_to, in_work + 1);
    if (asked_up_to > in_work + 1 + files_read_ahead / 2) {
        return;
    }
    const std::size_t last = std::min(names.size(), in_work + 1 + files_read_ahead);
    while (asked_up_to < last && platform::read_ahead(run, names[asked_up_to])) {
        ++asked_up_to;
    }
}

}  // namespace

bool name_matches_txt_pattern(const std::filesystem::path& name_of_file, bool ignore_letter_case) {
    const auto& name = name_of_file.native();
    constexpr std::size_t extension_length = 4;
    if (name.size() <= extension_length || name.front() == '.') {
        return false;
    }
    const auto* extension = name.data() + name.size() - extension_length;
    return extension[0] == '.' && is_letter(extension[1], 't', ignore_letter_case) &&
           is_letter(extension[2], 'x', ignore_letter_case) &&
           is_letter(extension[3], 't', ignore_letter_case);
}

names_found find_txt_files() {
    names_found found;
    std::error_code error;
    std::filesystem::directory_iterator entry(".", error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        std::filesystem::path name_of_file = name_as_listed(entry->path());
        if (name_matches_txt_pattern(name_of_file, platform::file_names_ignore_letter_case)) {
            // The listing's own word on the type: no look at the file.
            std::error_code unknown;
            if (entry->is_symlink(unknown)) {
                found.links.push_back(name_of_file);
            }
            found.txt_files.push_back(std::move(name_of_file));
        } else if (platform::is_temporary_name(name_of_file)) {
            found.temporaries_left_behind.push_back(std::move(name_of_file));
        }
    }
    return found;
}

bool repair_file(platform::run_state& run, const std::filesystem::path& name_of_file,
                 hand_history::file_data_reader& reader) {
    try {
        std::optional<hand_history::hand_history_file> file =
            reader.read_file_data(run, name_of_file);
        if (!file || hand_history::fix_cashed_out_hand(file->list_of_lines) !=
                         hand_history::fix_outcome::done) {
            return false;
        }
        return platform::repaired(
            hand_history::write_file_data(run, name_of_file, file->list_of_lines, file->as_read));
    } catch (...) {
        // Out of memory for a huge file, or anything else: this file is not
        // repaired and the run goes on.
        return false;
    }
}

int run() {
    // An interruption (Ctrl+C, closing the window, a signal) finishes the
    // file in work if its swap has begun, abandons it otherwise, and touches
    // no further file.
    platform::defer_interruptions();
    // What the run carries from one file to the next.
    platform::run_state this_run;
    const auto [txt_files, links, temporaries_left_behind] = find_txt_files();
    // What a killed run left here goes first, where nobody has it open, and
    // what it left beside the files that links here lead to.
    // An interruption there ends the run as before any swap.
    for (const std::filesystem::path& name : temporaries_left_behind) {
        if (platform::interruption_requested()) {
            break;
        }
        platform::remove_stale_temporary(this_run, name);
    }
    for (const std::filesystem::path& link : links) {
        if (platform::interruption_requested()) {
            break;
        }
        platform::remove_stale_temporaries_beside(this_run, link);
    }
    // One buffer for every file read.
    hand_history::file_data_reader reader;
    std::size_t asked_up_to = 0;
    for (std::size_t in_work = 0; in_work < txt_files.size(); ++in_work) {
        if (platform::interruption_requested()) {
            break;
        }
        const std::filesystem::path& name_of_file = txt_files[in_work];
        const bool repaired = repair_file(this_run, name_of_file, reader);
        if (!repaired && platform::interruption_requested()) {
            break;  // abandoned, or not looked at to the end: nothing to report
        }
        show_status_of(name_of_file, repaired);
        // The system reads the next files while the run goes on; each of them
        // is read at its own turn as if it had not been asked for.
        read_ahead_of(this_run, txt_files, in_work, asked_up_to);
    }
    // One wait for the disk for the whole run rather than one for each file.
    platform::flush_folders_of_replaced_files(this_run);
    platform::let_other_runs_work_in_the_folders(this_run);
    // After an interruption the program ends here, as interrupted, with what
    // it showed; otherwise at the prompt an interruption ends it at once.
    platform::show_prompt_and_wait_for_enter(closing_prompt);
    return 0;
}

}  // namespace batch_run
