// The seam between the program and the operating system. Everything that
// differs between Linux and Windows (line ends, file replacement, the
// console) is declared here once; the build compiles exactly one of
// platform_posix.cpp and platform_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The line terminator that rewritten files use: "\n" on Linux, "\r\n" on Windows.
extern const std::string_view native_line_end;

// Whether file names match patterns regardless of letter case (Windows).
extern const bool file_names_ignore_letter_case;

// What the file looked like when it was read. A rewrite goes ahead only while
// the file on disk still matches this, so nothing appended in between is lost.
struct file_snapshot {
    std::uint64_t size = 0;
    std::int64_t modification_time = 0;  // in the file system's own units
    std::uint64_t volume = 0;
    std::uint64_t file_identity = 0;
    bool operator==(const file_snapshot&) const = default;
};

struct whole_file {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    file_snapshot snapshot;
};

// Reads a regular file in full and closes it. Anything else named like a file
// (a directory, a pipe, a device), a file that cannot be opened or read, or a
// file that changed while it was being read gives nothing. Never blocks on a
// pipe or a device.
std::optional<whole_file> read_whole_file(const std::filesystem::path& name_of_file);

// Hands its caller's bytes over in pieces, in order; a false return from the
// sink stops the producer.
using chunk_sink = std::function<bool(std::string_view)>;
using content_producer = std::function<bool(const chunk_sink&)>;

// Replaces the content of a file that still matches `expected`. The new content
// goes to a temporary file beside the old one (named so that it can never be
// taken for a hand history), is flushed to disk and put in the old one's place
// in one step. On any failure, or when the file is read-only or has changed
// since it was read, the old file stays exactly as it was and false comes back.
// A symbolic link stays a link; the file it points to is replaced.
bool replace_file_contents(const std::filesystem::path& name_of_file, const file_snapshot& expected,
                           const content_producer& write_content);

// A file name as UTF-8 text for the console.
std::string display_name(const std::filesystem::path& name_of_file);

enum class status_colours { white_on_green, white_on_red };

// Console output. Text is UTF-8. On a console it is shown in colour and each
// line appears at once; otherwise it is plain UTF-8, buffered.
void print_status(status_colours colours, std::string_view text);

// Writes the prompt without a line end, makes sure it is visible, and waits for
// one line of input (or the end of input).
void show_prompt_and_wait_for_enter(std::string_view prompt);

}  // namespace platform
