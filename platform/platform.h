// The seam between the program and the operating system. Everything that
// differs between Linux and Windows (line ends, file replacement, stopping,
// the console) is declared here once; the build compiles exactly one of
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

// What the file looked like when it was read: a quick first look at whether
// it is still the same file with the same content.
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

// Replaces the content of a file that still holds exactly `content_as_read`
// (read with `expected`). At every instant the file's name holds either the
// old content or the new one, whole:
// - the new content goes to a file beside the old one that has no name while
//   it is written (Linux, where the file system allows it; elsewhere a hidden,
//   random one, which Windows removes if the program dies), gets everything
//   the old file carries (owner, group, permissions, access control, extended
//   attributes and flags; attributes, creation time and named streams on
//   Windows) and is flushed to disk;
// - then, while nobody else can open the old file for writing, its bytes are
//   compared with `content_as_read` and the new file takes the name in one
//   atomic step.
// When any of this cannot be had (the file is read-only, changed, open in
// another program, of another owner, or what it carries cannot be kept), or
// an interruption came before the swap began, the old file stays exactly as
// it was, nothing else is left behind, and false comes back. A symbolic link
// stays a link; the file it points to is replaced.
bool replace_file_contents(const std::filesystem::path& name_of_file, const file_snapshot& expected,
                           std::string_view content_as_read, const content_producer& write_content);

// Writes the folders of the files replaced so far to disk, each once: until
// then a crash can undo a replacement (never half of one).
void flush_folders_of_replaced_files();

// Interruptions: Ctrl+C, Ctrl+Break and closing the console window on
// Windows; SIGINT, SIGTERM and SIGHUP on Linux. While they are deferred, one
// only sets a flag that the run looks at between steps; the file in work is
// then finished if its swap has begun and abandoned otherwise.
void defer_interruptions();
bool interruption_requested();
// From here on an interruption ends the program at once (at the closing
// prompt), as an interrupted program ends (Linux: by the signal, with its
// default action; Windows: with the exit code of an interrupted console
// program). One that came before ends it now.
void end_at_once_on_interruption();

// A file name as UTF-8 text for the console.
std::string display_name(const std::filesystem::path& name_of_file);

enum class status_colours { white_on_green, white_on_red };

// Console output. Text is UTF-8. On a console it is shown in colour, each
// line appears at once, and control characters and bytes that are not UTF-8
// show as '?'; otherwise it is written byte for byte, buffered.
void print_status(status_colours colours, std::string_view text);

// Writes the prompt without a line end, makes sure it is visible, and waits for
// one line of input (or the end of input).
void show_prompt_and_wait_for_enter(std::string_view prompt);

}  // namespace platform
