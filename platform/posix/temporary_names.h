// The names this program gives its own files beside a hand history, and
// putting an open file under one. Every one starts with a dot and does not
// end in ".txt", so no run takes it for a hand history, and has 16 random hex
// digits, so nobody can know it in advance:
// - ".hand_history_repair-<random>-<old file>.tmp": a temporary file of the
//   swap, where <old file> is the hex inode number of the file the swap
//   replaces. The name holds the new file, or, for the moment of the swap, the
//   old one: the inode number tells which, should a killed run leave it.
// - ".hand_history_repair-<random>.kept": a file that another program opened
//   in the very moment of a swap, kept with what that program writes; never
//   removed by this program.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace platform::posix {

std::string temporary_name_for(ino_t old_file);

// The inode number of the old file that a temporary name was made for.
std::optional<ino_t> old_file_of_temporary_name(const std::string& name);

std::string kept_name();

// Links the open file under a new name that `make_name` gives, in the folder
// (through /proc, or by its descriptor alone where the program may); the
// name, or nothing.
std::optional<std::string> link_under_new_name(int descriptor, int folder,
                                               const std::function<std::string()>& make_name);

// Whether the program can give an unnamed file a name: it needs /proc, or the
// capability to link by descriptor alone (CAP_DAC_READ_SEARCH).
bool unnamed_files_can_be_named();

// Renames `temporary` in the folder, the file that `status` describes, to a
// new kept name, never over another file; whether it worked.
bool keep_under_its_own_name(int folder, const std::string& temporary, const struct stat& status);

// Removes `leaf` from the folder only while it is the file `status` describes.
void remove_if_it_is(int folder, const std::string& leaf, const struct stat& status);

}  // namespace platform::posix
