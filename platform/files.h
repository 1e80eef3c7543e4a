// Files on either system: reading one whole, replacing one so that no program
// ever loses a byte of it, writing folders to disk, and removing what a run
// that was killed left behind. The build compiles one side of each unit:
// platform/posix/ or platform/windows/, under the same names.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

// The line terminator of rewritten files: "\n" on Linux, "\r\n" on Windows.
extern const std::string_view native_line_end;

// Whether file names match patterns regardless of letter case (Windows).
extern const bool file_names_ignore_letter_case;

// What a run carries from one file to the next, made once by the run and
// handed to every call that needs it: the folders of the files replaced so
// far, each to be written to disk once at the end of the run (see
// flush_folders_of_replaced_files); on Linux the working folder, opened and
// held against other runs when the run begins, and every other folder the
// run works in, held from the first time it works there, until the run lets
// other runs in (see let_other_runs_work_in_the_folders), each with whether
// it was cleared of what killed runs left (see
// remove_stale_temporaries_beside); on Windows
// whether each volume offers renames with POSIX semantics, tried once a
// volume. Each side defines its part, `of_system`, in its own
// platform/<side>/run_state.h, and nothing of it outlives the run.
class run_state {
  public:
    run_state();
    run_state(const run_state&) = delete;
    run_state& operator=(const run_state&) = delete;
    ~run_state();

    struct of_system;
    of_system& system() { return *system_; }

  private:
    std::unique_ptr<of_system> system_;
};

// Which file a name leads to: its volume (the device on Linux, the volume's
// serial number on Windows) and its number there (the inode; the file ID).
// Two names lead to the same file exactly where their identities are equal.
struct file_identity {
    std::uint64_t volume = 0;
    std::uint64_t number = 0;
    auto operator<=>(const file_identity&) const = default;
};

// What a file looked like when it was read. Both sides fill every field.
struct file_snapshot {
    std::uint64_t size = 0;
    std::int64_t modification_time = 0;  // in the file system's own units
    // The last change of the content or of anything the file carries (owner,
    // permissions, access list, extended attributes or attributes, named
    // streams): ctime on Linux, the change time on Windows.
    std::int64_t change_time = 0;
    file_identity identity;
    bool operator==(const file_snapshot&) const = default;
};

// Room for the bytes of one file at a time, kept from one file to the next:
// fresh memory for every file would have the system zero new pages for each
// of them (thousands of page faults in a folder of thousands of files).
class byte_buffer {
  public:
    // At least `size` bytes; what they held before is of no meaning.
    char* room_for(std::size_t size) {
        if (size > capacity_) {
            capacity_ = std::max(size, capacity_ + capacity_ / 2);
            bytes_ = std::make_unique_for_overwrite<char[]>(capacity_);
        }
        return bytes_.get();
    }

  private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
};

// What a read looks for in a file's bytes as they arrive, so that a file in
// which it does not stand need not be held whole: `found_in(bytes)` says
// whether it stands in `bytes`, and it is at most `length` bytes long.
struct sought_in_reading {
    std::size_t length = 0;
    std::function<bool(std::string_view)> found_in;
};

// What a read gave, and how the file looked when it was looked at right
// before the read (the swap compares the file with that snapshot before it
// makes anything, and again at its last checks, with the bytes).
struct file_as_read {
    // The whole file, in the buffer that was given, where
    // `holds_what_was_sought`; empty otherwise.
    std::string_view bytes;
    file_snapshot snapshot;
    // False where the file was read to its end and what was sought stands
    // nowhere in it: then it was not held whole.
    bool holds_what_was_sought = true;
};

// Reads a regular file to its end (as many bytes as it had when it was
// looked at), and closes it: in pieces where it is larger than one (see
// piece_reading.h), held whole in `buffer` where `sought` stands in it.
// Gives nothing for anything else named like a file (a folder, a pipe, a
// device: neither side opens one, so nothing of it acts), for a file that
// cannot be opened or read or that ended before that size, and on Linux for
// a symbolic link that may not be followed (see replace_file). A file that
// changed while it was read shows at the swap, which compares it with
// `snapshot` and its bytes before anything of it is replaced. Never waits for
// a pipe, a device or another program's lease.
[[nodiscard]] std::optional<file_as_read> read_whole_file(run_state& run,
                                                          const std::filesystem::path& name_of_file,
                                                          byte_buffer& buffer,
                                                          const sought_in_reading& sought);

// Asks the system to begin reading the file that `name_of_file` leads to
// into memory ahead of its turn, where the reads of this run so far have had
// to wait for the disk; gives false, having done nothing, where they have not
// (or where the side has no such request: Windows). The name is looked at and
// the file opened exactly as read_whole_file does, and the file is closed at
// once: nothing of it is kept, and its own read at its turn looks at it,
// opens it and reads it anew, as if it had not been asked for.
bool read_ahead(run_state& run, const std::filesystem::path& name_of_file);

// The new content, handed over in pieces in order. The sink returns false
// when a piece could not be written or an interruption came; the producer must
// then stop at once and return false itself.
using chunk_sink = std::function<bool(std::string_view)>;
using content_producer = std::function<bool(const chunk_sink&)>;

// How a replacement ended. `replaced` and `old_kept_for_its_opener` count as
// repaired; `could_not_put_back` and `replaced_but_changed_meanwhile` also
// leave the new content under the name, but something of another program's
// was not kept, and so do not count as repaired.
enum class replace_outcome {
    replaced,
    // Replaced, and another program that opened the old file in the very
    // moment of the swap has it under a name of its own (Linux).
    old_kept_for_its_opener,
    // Not replaced; the name holds the old file as it was:
    interrupted,     // an interruption came before the swap began
    not_regular,     // gone, or not a regular file
    untrusted_link,  // a symbolic link of another user to a file not theirs (Linux)
    changed,         // the content, times or what it carries changed since the read,
                     // or another file took its name
    in_use,          // another program has it open (for writing, on Windows)
    read_only,       // no write permission at all, or the read-only attribute
    other_owner,     // this user could not keep the owner (Linux)
    hold_refused,    // the system would not let this program hold the file
                     // against writers (access denied; no lease for this user)
    no_leases,       // the file system offers no leases that hold back every
                     // writer (Linux: NFS and the like, overlayfs)
    unreplaceable,   // append-only or immutable file or folder, fs-verity (Linux)
    cannot_carry,    // what it carries cannot be given to a new file
    cannot_write,    // the new file could not be made, written or flushed
    swap_failed,     // the system refused the swap itself
    put_back,        // swapped, then put back: another program opened the old
                     // file in that moment, or a change to it could not be
                     // given to the new one
    // The new content is under the name, but the old file should have gone
    // back (as for `put_back`) and the file system offers no way to put it
    // back (no exchange of names, no hard links), or (Linux) somebody's open
    // reached it after the last look before its last name went: what that
    // program writes is lost. Not shown as repaired.
    could_not_put_back,
    // The new content is under the name, but something of the moment right
    // before the swap is not kept: a change of what the old file carries
    // could not be given to the new file (Linux: one made after the last look
    // at the old file, before its last name was removed), or (Windows) the
    // old file had been moved away then and the swap replaced the file that
    // took its name, or a program that no sharing binds wrote to the old
    // file then. Not shown as repaired.
    replaced_but_changed_meanwhile,
};

// Whether the file counts as repaired: the new content is under its name and
// nothing of another program's was lost on the way.
[[nodiscard]] constexpr bool repaired(replace_outcome outcome) {
    return outcome == replace_outcome::replaced ||
           outcome == replace_outcome::old_kept_for_its_opener;
}

// Whether the new content is under the name, repaired or not.
[[nodiscard]] constexpr bool new_content_under_the_name(replace_outcome outcome) {
    return repaired(outcome) || outcome == replace_outcome::could_not_put_back ||
           outcome == replace_outcome::replaced_but_changed_meanwhile;
}

// Replaces the file that `name_of_file` leads to, which must still be exactly
// the file that was read (`as_read`, holding `bytes_as_read`), with the content
// that `write_content` produces. What holds on both sides:
// - At every instant the name holds the old file or the new one, whole.
// - The new file is written beside the old one (in the folder of the file that
//   a symbolic link leads to; the link stays a link), with no name or a hidden
//   temporary one, gets everything the old file carries, and is flushed to
//   disk before it takes the name in one atomic step.
// - Right before that step the old file is held so that no other program can
//   open it to write unnoticed (Linux: write leases on both files; Windows:
//   the old file open sharing reading alone), its bytes are compared with
//   `bytes_as_read` and its snapshot with `as_read` (so a change of what it
//   carries counts too).
// - Any outcome but those where new_content_under_the_name leaves the name
//   with the old file, untouched, and nothing else behind, but for a file
//   that another program opened in the moment of the swap, which keeps a
//   name of its own ("`.hand_history_repair-<16 hex>.kept`"; Linux only, as
//   only there does the old file take a temporary name).
// - A change of what the old file carries in the moment before the swap,
//   which no hold prevents, is given to the new file too (on Windows before
//   the new file takes the name, and what changes in the moment between that
//   and the rename right after it); where it cannot be, the outcome is not
//   `replaced`.
// - An interruption up to the last checks abandons the file (`interrupted`);
//   from the swap on, an interruption no longer abandons it: the swap ends
//   as it would have, in any of its outcomes.
// - It may wait about 100 ms for another program to let go of the file (see
//   hold_retry_policy).
[[nodiscard]] replace_outcome replace_file(run_state& run,
                                           const std::filesystem::path& name_of_file,
                                           const file_snapshot& as_read,
                                           std::string_view bytes_as_read,
                                           const content_producer& write_content);

// Writes to disk the folders of the files replaced so far, each once: until
// then a crash can undo a replacement, never half of one.
void flush_folders_of_replaced_files(run_state& run);

// Ends the run's hold on the folders it worked in (Linux; Windows holds none),
// once its last file is done and the folders are flushed: from here on
// another run may work there. A run that waits for Enter at its closing
// prompt holds nothing.
void let_other_runs_work_in_the_folders(run_state& run);

// Whether `name` is one that this program gives its own temporary files.
bool is_temporary_name(const std::filesystem::path& name);

// Removes a temporary file that a run which was killed (or cut off by a power
// loss) left in the working folder, and only where it can hold nothing but
// this program's own bytes and nobody else can be writing it. A file that
// another program may have written into gets the `.kept` name instead and
// stays.
void remove_stale_temporary(run_state& run, const std::filesystem::path& name);

// The same for every temporary file in the folder that the symbolic link
// `link` leads into, where that is another folder than the working one and
// the link may be followed (see replace_file): a repair through the link left
// them there. Each folder is looked into once a run. (Windows: nothing yet;
// a run there looks into the working folder only.)
void remove_stale_temporaries_beside(run_state& run, const std::filesystem::path& link);

}  // namespace platform
