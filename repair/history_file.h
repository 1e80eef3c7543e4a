// One hand-history file as lines: reading it, navigating its lines and writing
// it back with native line ends.
//
// The file is held once, as the bytes that were read. A line ends at a line
// feed, at a carriage return followed by a line feed, or at a lone carriage
// return; each of these counts as one line feed. Lines are addressed by byte
// offsets into the held content, so no line is ever copied, and a repair is
// recorded as one replaced line that the writer splices in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace hand_history {

// A line of the held content: its text is [begin, text_end), its line end
// (zero, one or two bytes) is [text_end, end).
struct line_in_file {
    std::size_t begin = 0;
    std::size_t text_end = 0;
    std::size_t end = 0;
    bool has_line_end() const { return end != text_end; }
    bool operator==(const line_in_file&) const = default;
};

class list_of_file_data {
  public:
    list_of_file_data() = default;
    // A list of its own copy of `content`.
    explicit list_of_file_data(std::string_view content);
    // A list of `bytes_as_read`, which stay where they are (in a
    // file_data_reader's buffer) for as long as the list is used.
    list_of_file_data(std::string_view bytes_as_read, platform::file_snapshot snapshot);

    // The bytes the rule works on: as read, or with the replacements applied.
    std::string_view content() const { return working_copy_ ? *working_copy_ : as_read_; }
    // The bytes as read, which the file must still hold when it is rewritten.
    std::string_view bytes_as_read() const { return as_read_; }
    const platform::file_snapshot& snapshot() const { return snapshot_; }

    // The line that holds the byte at `offset` (which must not be a line end byte).
    line_in_file line_containing(std::size_t offset) const;
    std::optional<line_in_file> line_before(const line_in_file& line) const;
    std::optional<line_in_file> line_after(const line_in_file& line) const;
    std::string_view text_of(const line_in_file& line) const {
        return content().substr(line.begin, line.text_end - line.begin);
    }

    // Puts `new_line` (which ends with a line feed) in place of `line`. The
    // content stays as it is until `apply_replacement`; the writer splices
    // the replaced line in.
    void replace_line(const line_in_file& line, std::string new_line);
    // Splices a pending replacement into a working copy of the content (one
    // full copy; the bytes as read stay as they are).
    void apply_replacement();

    // Every line as text ending in one line feed (but possibly the last), with
    // the replacement applied: the list as a plain vector, for checks and tests.
    std::vector<std::string> lines() const;

    // Produces the file's new content in pieces: every line end written as
    // `line_end`, every other byte unchanged, the replacement spliced in.
    bool write_with_line_ends(std::string_view line_end, const platform::chunk_sink& sink) const;

  private:
    struct replaced_line {
        line_in_file line;
        std::string text;
    };

    // The bytes of a list made from a copy; where they stay when it moves.
    std::unique_ptr<char[]> own_bytes_;
    std::string_view as_read_;
    platform::file_snapshot snapshot_;
    std::optional<std::string> working_copy_;
    std::optional<replaced_line> replacement_;
};

// Reads hand-history files one after another into one buffer, kept from one
// file to the next. A list it gives refers to that buffer, so it must be
// dropped before the next read.
class file_data_reader {
  public:
    // The file in full; nothing when it is not a readable regular file.
    std::optional<list_of_file_data> read_file_data(const std::filesystem::path& name_of_file);

  private:
    platform::byte_buffer buffer_;
};

// Rewrites the file with the lines, native line ends, replacing it safely,
// provided it still holds the bytes as read. Anything but a replacement
// leaves the file as it was (see platform::replace_file).
platform::replace_outcome write_file_data(const std::filesystem::path& name_of_file,
                                          const list_of_file_data& list_of_file_data);

}  // namespace hand_history
