// The names this program gives its own files beside a hand history, and
// putting an open file under one. Every one starts with a dot and does not
// end in ".txt", so no run takes it for a hand history, and has 16 random hex
// digits, so nobody can know it in advance:
// - ".hand_history_repair-<random>-<old file>-<new file>.tmp": a temporary
//   name of the swap, where each file is recorded as
//   "<inode>-<size>-<digest>" (hex; the digest of its bytes, see
//   content_digest.h), as the program knew it when it gave the name: the old
//   file the swap replaces, and the new file, written and flushed. The name
//   holds the new file, or, for the moment of the swap, the old one (or a
//   second name of it, where there is no exchange of names). A kill can
//   separate neither the record from the file nor the file from its name, so
//   a later run can tell, by the inode, which file a leftover is, and by its
//   size and digest whether anybody changed a byte of it since.
// - ".hand_history_repair-<random>.tmp": the new file while it is written,
//   where the file system has no unnamed files; made with no permission bits
//   at all, so that no program but the superuser's can open it, and renamed
//   to its full record once it is written.
// - ".hand_history_repair-<random>.kept": a file that another program opened
//   in the very moment of a swap, or wrote into after a kill, kept with what
//   that program wrote; never removed by this program.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.h"

namespace platform::posix {

// What the program knew of one file of a swap. A name records the file's
// number alone: the volume is that of the leftover the name is read from
// (see on_the_volume_of).
struct file_record {
    file_identity identity;
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
    bool operator==(const file_record&) const = default;
};

struct swap_record {
    file_record old_one;
    file_record new_one;
    bool operator==(const swap_record&) const = default;
};

// The record read from a name, with both files on `volume`.
swap_record on_the_volume_of(swap_record record, std::uint64_t volume);

std::string temporary_name_for(const swap_record& record);

// The name of a new file while it is written (no unnamed files here).
std::string name_while_written();

// What a temporary name says: nothing where it is none of this program's
// names; no record for a file that was being written.
struct temporary_name_meaning {
    std::optional<swap_record> record;
};
std::optional<temporary_name_meaning> meaning_of_temporary_name(const std::string& name);

std::string kept_name();

// Links the open file under a new name that `make_name` gives, in the folder
// (through /proc, or by its descriptor alone where the program may); the
// name, or nothing.
[[nodiscard]] std::optional<std::string> link_under_new_name(
    int descriptor, int folder, const std::function<std::string()>& make_name);

// Whether the program can give an unnamed file a name: it needs /proc, or the
// capability to link by descriptor alone (CAP_DAC_READ_SEARCH).
bool unnamed_files_can_be_named();

// Renames `from` in the folder to a new name that `make_name` gives, never
// over another file; the name, or nothing.
[[nodiscard]] std::optional<std::string> rename_to_new_name(
    int folder, const std::string& from, const std::function<std::string()>& make_name);

// Renames `temporary` in the folder, the file `identity` names, to a new kept
// name, never over another file; whether it worked.
[[nodiscard]] bool keep_under_its_own_name(int folder, const std::string& temporary,
                                           const file_identity& identity);

// Removes `leaf` from the folder only while it is the file `identity` names.
void remove_if_it_is(int folder, const std::string& leaf, const file_identity& identity);

}  // namespace platform::posix
