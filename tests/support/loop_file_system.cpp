/*
 * Builds a file system on a sparse image file, mounts it through a loop device, and can cut it off
 * and mount it, or a copy of it, again. The constructor makes the image, runs mkfs on it and
 * mounts it: a failure of the last two steps ends up in problem_, while a failure to make the
 * folder or size the image throws. It counts on why_not_available having found no hindrance,
 * because it uses the mkfs path without asking again. mounted_ tells unmount whether there is
 * anything to undo.
 */
#include "tests/support/loop_file_system.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "tests/support/posix_program.h"

namespace test_support {
namespace {

// The shutdown request of XFS and ext4 (XFS_IOC_GOINGDOWN,
// EXT4_IOC_SHUTDOWN: the same number), and its flag that leaves the log
// unflushed (XFS_FSOP_GOING_FLAGS_NOLOGFLUSH, EXT4_GOING_FLAGS_NOLOGFLUSH).
constexpr unsigned long shutdown_request = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t without_log_flush = 2;

const char* mkfs_of(image_file_system what) {
    switch (what) {
        case image_file_system::ext4:
            return "mkfs.ext4";
        case image_file_system::xfs:
            return "mkfs.xfs";
        default:
            return "mkfs.btrfs";
    }
}

// The mkfs tool, where the system keeps such tools.
std::optional<std::filesystem::path> mkfs_path(image_file_system what) {
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::filesystem::path tool = std::filesystem::path(folder) / mkfs_of(what);
        if (::access(tool.c_str(), X_OK) == 0) {
            return tool;
        }
    }
    return std::nullopt;
}

bool kernel_has(image_file_system what) {
    std::ifstream known("/proc/filesystems");
    for (std::string line; std::getline(known, line);) {
        // A line holds an optional word, a tab and the type's name; with the tab in the
        // comparison, the end of a longer name cannot match. A type whose module is not loaded is
        // not listed and counts as missing.
        if (line.ends_with(std::string("\t") + name_of(what))) {
            return true;
        }
    }
    return false;
}

// Runs a tool with its output thrown away; whether it succeeded.
bool run_tool(const std::vector<std::string>& command) {
    std::vector<char*> arguments;
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    const pid_t tool = ::fork();
    if (tool == 0) {
        // Between fork and exec only system calls are made, the argument list being ready before
        // the fork. If the tool cannot be executed, the child ends with 127, which the caller sees
        // as any other failure.
        const int nothing = ::open("/dev/null", O_RDWR);
        ::dup2(nothing, STDOUT_FILENO);
        ::dup2(nothing, STDERR_FILENO);
        ::execv(arguments.front(), arguments.data());
        ::_exit(127);
    }
    const int status = wait_for(tool);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Attaches the image to a free loop device that goes by itself once nothing
// uses it; the device's descriptor, or an invalid one.
file_descriptor attach_to_loop_device(const std::filesystem::path& image) {
    const file_descriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const file_descriptor backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    file_descriptor device;
    // Another process may take the free device first: then the next one.
    for (int attempt = 0; attempt < 16 && control.valid() && backing.valid() && !device.valid();
         ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            break;
        }
        device = file_descriptor(
            ::open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC));
        loop_config config{};
        // One request sets both the backing file and the flag, so the device is never attached
        // without autoclear. The kernel keeps its own hold on the image, and `backing` may close
        // on return.
        config.fd = static_cast<std::uint32_t>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (device.valid() && ::ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
            // Without this reset an unconfigured device would stay valid, end the loop and be
            // returned.
            device = file_descriptor();
        }
    }
    return device;
}

}  // namespace

const char* name_of(image_file_system what) {
    switch (what) {
        case image_file_system::ext4:
            return "ext4";
        case image_file_system::xfs:
            return "xfs";
        default:
            return "btrfs";
    }
}

void PrintTo(image_file_system what, std::ostream* out) {
    *out << name_of(what);
}

std::optional<std::string> enter_private_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    // On many systems the root mount is shared, and a new namespace copies that: mounts made here
    // would still spread to the others. This has to follow unshare, or it would change the mounts
    // of the whole system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mounts not made private: ") + std::strerror(errno);
    }
    return std::nullopt;
}

std::optional<std::string> why_not_available(image_file_system what) {
    if (!superuser()) {
        return std::string("making and mounting ") + name_of(what) + " needs root";
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
        return std::string("no loop devices (/dev/loop-control)");
    }
    if (!mkfs_path(what)) {
        return std::string("no ") + mkfs_of(what) +
               " (scripts/install_dependencies.sh installs it)";
    }
    if (!kernel_has(what)) {
        return std::string("the kernel has no ") + name_of(what);
    }
    return std::nullopt;
}

loop_file_system::loop_file_system(image_file_system what, const std::filesystem::path& image,
                                   const std::filesystem::path& where, std::uint64_t size)
    : what_(what), where_(where), image_(image) {
    std::filesystem::create_directories(where_);
    { std::ofstream created(image_, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(image_, size);
    std::vector<std::string> command = {mkfs_path(what)->string()};
    // No discard of the image's blocks: they are holes already.
    switch (what) {
        case image_file_system::ext4:
            command.insert(command.end(), {"-q", "-F", "-E", "nodiscard"});
            break;
        case image_file_system::xfs:
            command.insert(command.end(), {"-q", "-f", "-K"});
            break;
        case image_file_system::btrfs:
            command.insert(command.end(), {"-q", "-f", "-K"});
            break;
    }
    command.push_back(image_.string());
    if (!run_tool(command)) {
        problem_ = std::string(mkfs_of(what)) + " failed";
        return;
    }
    if (!mount(image_)) {
        problem_ = std::string("mounting the ") + name_of(what) + " image failed";
    }
}

loop_file_system::~loop_file_system() {
    unmount();
}

bool loop_file_system::mount(const std::filesystem::path& image) {
    // The mount holds the device once it is made; without it, the device
    // goes as this descriptor does.
    const file_descriptor device = attach_to_loop_device(image);
    if (!device.valid()) {
        return false;
    }
    char device_path[64];
    std::snprintf(device_path, sizeof device_path, "/proc/self/fd/%d", device.get());
    char name[64] = {};
    // The link of the descriptor names the device: with descriptor 5 on loop device 3,
    // /proc/self/fd/5 reads as /dev/loop3. readlink adds no terminator, so the last byte of the
    // zeroed buffer is kept out of its reach.
    const ssize_t length = ::readlink(device_path, name, sizeof name - 1);
    mounted_ = length > 0 && ::mount(name, where_.c_str(), name_of(what_), 0, nullptr) == 0;
    if (mounted_) {
        image_ = image;
    }
    return mounted_;
}

void loop_file_system::unmount() {
    // A plain unmount fails while something still uses the file system; detaching then frees the
    // folder at once, and the file system goes with its last user.
    if (mounted_ && ::umount2(where_.c_str(), 0) != 0) {
        ::umount2(where_.c_str(), MNT_DETACH);
    }
    mounted_ = false;
}

bool loop_file_system::shut_down_without_log_flush() {
    const file_descriptor root(::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::uint32_t flags = without_log_flush;
    return root.valid() && ::ioctl(root.get(), shutdown_request, &flags) == 0;
}

bool loop_file_system::mount_again(const std::filesystem::path& image) {
    // The old mount has to go first: it occupies where_, and setting mounted_ anew would lose
    // track of it. A failure shows in the result alone, not in problem_.
    unmount();
    return mount(image);
}

image_folder::image_folder() {
    const std::filesystem::path memory = "/dev/shm";
    std::string pattern =
        ((std::filesystem::is_directory(memory) ? memory : std::filesystem::temp_directory_path()) /
         "hand_history_images-XXXXXX")
            .string();
    // mkdtemp fills in the six X in place. If it fails, path_ stays empty and the destructor
    // removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

image_folder::~image_folder() {
    std::error_code ignored;
    if (!path_.empty()) {
        std::filesystem::remove_all(path_, ignored);
    }
}

bool copy_image(const std::filesystem::path& from, const std::filesystem::path& to) {
    const file_descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const file_descriptor target(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    bool copied = source.valid() && target.valid();
    const off_t size = copied ? ::lseek(source.get(), 0, SEEK_END) : 0;
    // Sets the full length at once, as the loop below never writes a hole, not even one at the
    // end.
    copied = copied && ::ftruncate(target.get(), size) == 0;
    // Only the parts that hold data; the holes stay holes.
    for (off_t data = copied ? ::lseek(source.get(), 0, SEEK_DATA) : -1; copied && data >= 0;) {
        // The end of the file counts as a hole, so each stretch of data has an end. With data in
        // bytes 0 to 4095 and 8192 to 12287, the loop copies from 0 up to 4096, then from 8192 up
        // to 12288, and the next SEEK_DATA gives -1 and ends it.
        const off_t hole = ::lseek(source.get(), data, SEEK_HOLE);
        for (off_t at = data; copied && at < hole;) {
            loff_t in = at;
            loff_t out = at;
            const ssize_t moved = ::copy_file_range(source.get(), &in, target.get(), &out,
                                                    static_cast<std::size_t>(hole - at), 0);
            // A call may move fewer bytes than asked, and the loop then goes on from there. Zero
            // counts as a failure, as it would repeat forever.
            copied = moved > 0;
            at += moved;
        }
        data = ::lseek(source.get(), hole, SEEK_DATA);
    }
    return copied && ::fsync(target.get()) == 0;
}

}  // namespace test_support
