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

#include "platform/platform.h"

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
    explicit list_of_file_data(std::string_view content);
    list_of_file_data(std::unique_ptr<char[]> bytes, std::size_t size,
                      platform::file_snapshot snapshot);

    std::string_view content() const { return {bytes_.get(), size_}; }
    const platform::file_snapshot& snapshot() const { return snapshot_; }

    // The line that holds the byte at `offset` (which must not be a line end byte).
    line_in_file line_containing(std::size_t offset) const;
    std::optional<line_in_file> line_before(const line_in_file& line) const;
    std::optional<line_in_file> line_after(const line_in_file& line) const;
    std::string_view text_of(const line_in_file& line) const {
        return content().substr(line.begin, line.text_end - line.begin);
    }

    // Puts `new_line` (which ends with a line feed) in place of `line`. The
    // held content is left as it was read until `apply_replacement`.
    void replace_line(const line_in_file& line, std::string new_line);
    bool has_replacement() const { return replacement_.has_value(); }
    // Splices a pending replacement into the held content (one full copy).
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

    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    platform::file_snapshot snapshot_;
    std::optional<replaced_line> replacement_;
};

// Reads the file in full; nothing when it is not a readable regular file.
std::optional<list_of_file_data> read_file_data(const std::filesystem::path& name_of_file);

// Rewrites the file with the lines, native line ends, replacing it safely.
// False when the file could not be replaced; it is then left as it was.
bool write_file_data(const std::filesystem::path& name_of_file,
                     const list_of_file_data& list_of_file_data);

}  // namespace hand_history
