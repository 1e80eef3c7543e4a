#include "platform/posix/temporary_names.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "platform/posix/locate_file.h"

namespace platform::posix {
namespace {

constexpr std::string_view prefix = ".hand_history_repair-";
constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::string_view kept_suffix = ".kept";

std::string hex(std::uint64_t value, int digits) {
    char text[17];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string random_hex() {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        // No entropy yet (early at boot): unguessable enough for a name that
        // is never followed and never overwrites anything.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        static std::uint64_t counter = 0;
        random = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
                 static_cast<std::uint64_t>(now.tv_sec) ^
                 (static_cast<std::uint64_t>(::getpid()) << 40) ^ ++counter;
    }
    return hex(random, 16);
}

// Whether this program may link a file by its descriptor alone.
bool may_link_descriptors() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective & CAP_TO_MASK(CAP_DAC_READ_SEARCH)) !=
           0;
}

bool link_descriptor(int descriptor, int folder, const std::string& name) {
    if (::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(descriptor)).c_str(), folder,
                 name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != ENOENT || !may_link_descriptors()) {
        return false;
    }
    return ::linkat(descriptor, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

std::string temporary_name_for(ino_t old_file) {
    return std::string(prefix) + random_hex() + "-" + hex(old_file, 1) +
           std::string(temporary_suffix);
}

std::optional<ino_t> old_file_of_temporary_name(const std::string& name) {
    const std::string_view text = name;
    if (!text.starts_with(prefix) || !text.ends_with(temporary_suffix)) {
        return std::nullopt;
    }
    const std::string_view middle =
        text.substr(prefix.size(), text.size() - prefix.size() - temporary_suffix.size());
    const std::size_t dash = middle.find('-');
    if (dash != 16 || middle.find_first_not_of("0123456789abcdef") != dash) {
        return std::nullopt;
    }
    const std::string_view inode = middle.substr(dash + 1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), value, 16);
    if (inode.empty() || error != std::errc() || end != inode.data() + inode.size() ||
        inode.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        return std::nullopt;
    }
    return static_cast<ino_t>(value);
}

std::string kept_name() {
    return std::string(prefix) + random_hex() + std::string(kept_suffix);
}

bool unnamed_files_can_be_named() {
    static const bool possible = ::access("/proc/self/fd", X_OK) == 0 || may_link_descriptors();
    return possible;
}

std::optional<std::string> link_under_new_name(int descriptor, int folder,
                                               const std::function<std::string()>& make_name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = make_name();
        if (link_descriptor(descriptor, folder, name)) {
            return name;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool keep_under_its_own_name(int folder, const std::string& temporary, const struct stat& status) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!name_leads_to(folder, temporary, status)) {
            return false;
        }
        const std::string kept = kept_name();
        if (::renameat2(folder, temporary.c_str(), folder, kept.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
            // No such rename here: a kept name is random, and new.
            return ::renameat(folder, temporary.c_str(), folder, kept.c_str()) == 0;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

void remove_if_it_is(int folder, const std::string& leaf, const struct stat& status) {
    if (name_leads_to(folder, leaf, status)) {
        ::unlinkat(folder, leaf.c_str(), 0);
    }
}

}  // namespace platform::posix
