/*
 * Reads a history file into a buffer kept between files, gives its lines only when the cash-out
 * marker was found, and writes them back through platform::replace_file together with the bytes
 * and snapshot of that read.
 */
#include "repair/history_file.h"

#include <stdexcept>

#include "repair/cash_out_rule.h"

namespace hand_history {

file_data_reader::file_data_reader()
    : cash_out_line_{cash_out_marker.size(), [](std::string_view bytes) {
                         return find_last_occurrence(bytes, cash_out_marker) !=
                                std::string_view::npos;
                     }} {}

std::optional<hand_history_file> file_data_reader::read_file_data(
    platform::run_state& run, const std::filesystem::path& name_of_file) {
    // A list from an earlier read still refers to buffer_, and filling it again would change that
    // list's lines.
    if (loans_out_ != 0) {
        throw std::logic_error("the last file read is still in use: its buffer cannot be reused");
    }
    std::optional<platform::file_as_read> file =
        platform::read_whole_file(run, name_of_file, buffer_, cash_out_line_);
    if (!file || !file->holds_what_was_sought) {
        return std::nullopt;
    }
    // The bytes lie in buffer_, so the list takes a loan along, which the check above sees until
    // it is given up.
    return hand_history_file{list_of_file_data(file->bytes, loan_of_bytes(loans_out_)), *file};
}

platform::replace_outcome write_file_data(platform::run_state& run,
                                          const std::filesystem::path& name_of_file,
                                          const list_of_file_data& list_of_file_data,
                                          const platform::file_as_read& as_read) {
    return platform::replace_file(
        run, name_of_file, as_read.snapshot, as_read.bytes, [&](const platform::chunk_sink& sink) {
            return list_of_file_data.write_with_line_ends(platform::native_line_end, sink);
        });
}

}  // namespace hand_history
