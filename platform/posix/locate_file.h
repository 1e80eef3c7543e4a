// Where a name of the working folder leads: the folder and the name there of
// the file itself, through the symbolic links that may be followed; and
// opening that very file, only when it is a regular file.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/posix/file_descriptor.h"
#include "platform/replacement_steps.h"

namespace platform::posix {

// What the rule on names (names_kept_by_this_user) needs of a folder.
struct folder_facts {
    bool known = false;  // whether the folder could be looked at
    struct stat status {};
    bool on_fuse = false;
};
[[nodiscard]] folder_facts facts_of_folder(int folder);

// The working folder, open for reading for the whole run (so that it can be
// flushed to disk) and held against other runs (see
// hold_folder_against_other_runs), and its facts, looked at once: only its
// owner (this user or the superuser, where it matters) can change them. With
// them the user the program runs as, which it never changes. Where the
// folder cannot be opened so, or another run holds it, the run has no
// descriptor of it (get() gives -1): no file there is read, made or removed.
class working_folder {
  public:
    working_folder();
    int get() const { return folder_.get(); }
    const folder_facts& facts() const { return facts_; }
    uid_t running_user() const { return running_user_; }

  private:
    file_descriptor folder_;
    folder_facts facts_;
    uid_t running_user_;
};

struct located_file {
    uid_t running_user = 0;        // for whom it was located
    int folder = -1;               // the folder that holds the file itself
    file_descriptor owned_folder;  // that folder, where it is not the working folder
    std::string leaf;              // the file's name there
    file_descriptor place;         // the file, opened as a place only (O_PATH)
    struct stat status {};         // of the file, as it was located
};

struct location {
    location_problem problem = location_problem::missing;
    located_file file;  // when there is no problem
};

// Follows symbolic links from `name_of_file`, in the folders on the way as
// well as at its end, as long as each of them is the running user's own or
// belongs to the owner of the file it finally leads to (a link that another
// user planted must not make this program open or rewrite a file that user
// does not own), and, where it sits in a sticky folder that everybody may
// write, is the running user's own or the folder owner's (the kernel's rule
// for such folders, protected_symlinks, whatever the system's setting): at
// most 40 of them. Each folder on the way is looked at as a place, one name
// at a time. The file must be a regular
// file; it is looked at only as a place (O_PATH), so nothing is opened that
// could act when opened (a device, a pipe).
[[nodiscard]] location locate_file(const working_folder& working,
                                   const std::filesystem::path& name_of_file);

// Whether nobody but `user` (the running user) and the superuser can put
// another file under the name of `file` in the folder that `folder`
// describes: the folder is theirs, and nobody else may write it, or it is
// sticky and the file is theirs too (then only they can rename or remove it). Never on FUSE, whose
// daemon answers every look up as it likes. There a name seen to be a regular file may be opened by
// its name.
[[nodiscard]] bool names_kept_by_this_user(const folder_facts& folder, const struct stat& file,
                                           uid_t user);

// Opens the located file itself with `flags`: that very file, through its
// place. Without /proc, by its name again, only where
// names_kept_by_this_user, and only if that leads to the same file; nothing
// otherwise.
[[nodiscard]] file_descriptor open_located_file(const located_file& file, int flags);

file_identity identity_of(const struct stat& status);
file_snapshot snapshot_of(const struct stat& status);

// Whether the entry `leaf` in `folder` is (still) the file `identity` names
// itself: a symbolic link there is never followed. (Windows' name_leads_to
// follows what a path leads through.)
[[nodiscard]] bool entry_is(int folder, const std::string& leaf, const file_identity& identity);

}  // namespace platform::posix
