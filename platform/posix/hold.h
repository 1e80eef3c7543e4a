// Holding a file against other programs for the moment of the swap, on Linux.
#pragma once

#include <optional>
#include <set>
#include <utility>

#include "platform/files.h"
#include "platform/posix/file_descriptor.h"
#include "platform/replacement_steps.h"

namespace platform::posix {

// An open file that can be held against writers by a write lease: the kernel
// grants one only while no other descriptor has the file open for reading or
// writing (descriptors opened only as places do not count), and from then on
// holds back whoever opens the file (up to the lease break time, 45 s by
// default; an open with O_NONBLOCK fails with EAGAIN instead) until the lease
// is given up, and shows the lease as broken. The object owns the descriptor
// and the lease: the lease is given up when it goes, before the descriptor is
// closed, and goes with the descriptor wherever it is moved. (Windows holds a
// file otherwise: by opening it again by its path, see its hold.h.)
//
// Taking the lease tries as hold_retry_policy says, or once. `not_offered`:
// the file system has no leases (NFS and other network file systems), so
// nothing can hold anybody back. `refused`: not this user's file to lease, or
// another failure. A hold on Linux is never `gone`.
class leasable_file {
  public:
    enum class attempts { as_the_policy_says, one };

    leasable_file() = default;
    explicit leasable_file(file_descriptor file) : file_(std::move(file)) {}
    leasable_file(leasable_file&& other) noexcept
        : file_(std::move(other.file_)), leased_(std::exchange(other.leased_, false)) {}
    leasable_file& operator=(leasable_file&& other) noexcept {
        if (this != &other) {
            give_up_the_lease();
            file_ = std::move(other.file_);
            leased_ = std::exchange(other.leased_, false);
        }
        return *this;
    }
    leasable_file(const leasable_file&) = delete;
    leasable_file& operator=(const leasable_file&) = delete;
    ~leasable_file() { give_up_the_lease(); }

    int get() const { return file_.get(); }
    bool valid() const { return file_.valid(); }

    // Takes the write lease, which the object keeps until it goes.
    [[nodiscard]] hold_state hold_against_writers(attempts how_many = attempts::as_the_policy_says);
    // Whether somebody opened the file since the lease was granted; never
    // where no lease was granted.
    bool lease_broken() const;

  private:
    void give_up_the_lease();

    file_descriptor file_;
    bool leased_ = false;
};

// Whether a lease on the open file would hold back every writer of it: not
// where the file system offers no leases (one try to take one, given up at
// once; a file in use by another program tells that it does, as does any
// failure but the file system's own refusal, and the hold at the swap then
// decides), nor on overlayfs, where the lease is on the overlay's file and a
// writer through the folder above or below it is not held back. (Nor in a
// folder of an overlay's layers: see lies_in_one_of.)
bool leases_hold_every_writer(int file);

// Holds the open folder against other runs of this program: an exclusive
// flock, which the kernel keeps with the folder itself, so that it binds a
// run in any PID or mount namespace, through any mount of the folder, alike
// (not through FUSE and the folder below it, which are two folders to the
// kernel). It lasts as long as the folder's open file description, or until
// it is let go (let_go_of_folder). Tries as hold_retry_policy says; whether
// the folder is held.
[[nodiscard]] bool hold_folder_against_other_runs(int folder);
void let_go_of_folder(int folder);

// The folders of the layers (upper, lower and work folders) of every overlay
// that this mount namespace shows in /proc/self/mountinfo, each as the file
// it is. A folder named relative to its mounter's working folder, or that
// this namespace cannot look up (the layers of a container's own root, say,
// which lie in the host's namespace), is not among them; without /proc there
// are none.
std::set<file_identity> folders_of_overlay_layers();

// Whether the open folder, or a folder above it, is one of `layers`: an
// overlay then shows its files too, and a lease here holds back no writer
// through the overlay (the kernel calls a change of a layer under a mounted
// overlay undefined: the overlay may go on showing a file the swap removed).
// Nothing where that cannot be told (a folder above that cannot be looked
// at).
std::optional<bool> lies_in_one_of(int folder, const std::set<file_identity>& layers);

}  // namespace platform::posix
