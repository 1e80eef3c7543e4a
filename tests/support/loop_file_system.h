// File systems on image files, for the tests that run on XFS, btrfs and ext4
// whatever this machine's own folders are, and cut the power under them: each
// is made on a sparse image, attached to a loop device and mounted in the
// test's own mount namespace, so that nothing of it outlives the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace test_support {

enum class image_file_system { ext4, xfs, btrfs };

const char* name_of(image_file_system what);

// For the names of tests and their messages.
void PrintTo(image_file_system what, std::ostream* out);

// Gives this test process a mount namespace of its own: what it mounts no
// other process sees, and all of it goes with the process. Why not, or
// nothing.
std::optional<std::string> enter_private_mount_namespace();

// Why a file system of this type cannot be made here (not root, no loop
// devices, no mkfs tool, not in the kernel), or nothing.
std::optional<std::string> why_not_available(image_file_system what);

// A file system made on a new image of `size` bytes at `image`, mounted on
// `where`; unmounted when it goes (the loop device then goes by itself).
class loop_file_system {
  public:
    loop_file_system(image_file_system what, const std::filesystem::path& image,
                     const std::filesystem::path& where, std::uint64_t size);
    ~loop_file_system();
    loop_file_system(const loop_file_system&) = delete;
    loop_file_system& operator=(const loop_file_system&) = delete;

    // Why it is not mounted, or nothing.
    const std::optional<std::string>& problem() const { return problem_; }
    const std::filesystem::path& image() const { return image_; }

    // Cuts the power as far as the file system goes: nothing more reaches
    // the image, and what its log holds in memory is not written (XFS and
    // ext4 shut down without a log flush). Whether it worked.
    bool shut_down_without_log_flush();

    // Unmounts, then mounts `image` (this one, or a copy of it taken as the
    // power was cut), which replays its log. Whether it worked.
    bool mount_again(const std::filesystem::path& image);

  private:
    bool mount(const std::filesystem::path& image);
    void unmount();

    image_file_system what_;
    std::filesystem::path where_;
    std::filesystem::path image_;
    bool mounted_ = false;
    std::optional<std::string> problem_;
};

// A fresh folder for images, removed with them: in memory (/dev/shm) where
// the machine has it, as a flush there costs nothing.
class image_folder {
  public:
    image_folder();
    ~image_folder();
    image_folder(const image_folder&) = delete;
    image_folder& operator=(const image_folder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Copies an image as it is now, its holes kept; whether it worked.
bool copy_image(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace test_support
