// One hand-history file read into its lines, and written back over itself
// with native line ends, safely (see platform::replace_file).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "repair/list_of_file_data.h"

namespace hand_history {

// A file as it was read whole: its lines to work on, and beside them the
// bytes and the snapshot that the file must still match when it is rewritten.
struct hand_history_file {
    list_of_file_data list_of_lines;
    platform::file_as_read as_read;
};

// Reads hand-history files one after another into one buffer, kept from one
// file to the next. What it gives refers to that buffer: it must be dropped
// before the next read, which otherwise throws std::logic_error.
class file_data_reader {
  public:
    file_data_reader();

    // The file in full, where the rule may repair it; nothing when it is not
    // a readable regular file, or when it was read to its end and the rule's
    // search for the cash-out marker, fed the file in pieces as they came,
    // found it nowhere: the rule has nothing to repair there.
    std::optional<hand_history_file> read_file_data(platform::run_state& run,
                                                    const std::filesystem::path& name_of_file);

  private:
    platform::byte_buffer buffer_;
    const platform::sought_in_reading cash_out_line_;
    int loans_out_ = 0;
};

// Rewrites the file with the lines, native line ends, replacing it safely,
// provided it still holds what was read. Anything but a replacement leaves
// the file as it was (see platform::replace_file).
[[nodiscard]] platform::replace_outcome write_file_data(platform::run_state& run,
                                                        const std::filesystem::path& name_of_file,
                                                        const list_of_file_data& list_of_file_data,
                                                        const platform::file_as_read& as_read);

}  // namespace hand_history
