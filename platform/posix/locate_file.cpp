#include "platform/posix/locate_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::posix {
namespace {

// As many links as the kernel follows for one name.
constexpr int most_links_followed = 40;

std::string target_of_link(int link) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

int working_folder() {
    // Open for reading where possible, so that it can be flushed to disk.
    static const int folder = [] {
        const int readable = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return readable >= 0 ? readable : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }();
    return folder;
}

location locate_file(const std::filesystem::path& name_of_file) {
    location result;
    located_file& file = result.file;
    file.folder = working_folder();
    std::string path = name_of_file.native();
    std::vector<uid_t> owners_of_links;
    while (true) {
        // A link that leads into another folder.
        const std::size_t slash = path.find_last_of('/');
        if (slash != std::string::npos) {
            const std::string folder_part = slash == 0 ? "/" : path.substr(0, slash);
            file_descriptor folder(
                ::openat(file.folder, folder_part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!folder.valid()) {
                return result;
            }
            file.owned_folder = std::move(folder);
            file.folder = file.owned_folder.get();
            path.erase(0, slash + 1);
        }
        file.place =
            file_descriptor(::openat(file.folder, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!file.place.valid() || ::fstat(file.place.get(), &file.status) != 0) {
            return result;
        }
        if (!S_ISLNK(file.status.st_mode)) {
            break;
        }
        if (owners_of_links.size() == most_links_followed) {
            return result;
        }
        owners_of_links.push_back(file.status.st_uid);
        path = target_of_link(file.place.get());
        if (path.empty()) {
            return result;
        }
    }
    file.leaf = std::move(path);
    if (!S_ISREG(file.status.st_mode)) {
        result.problem = location_problem::not_regular;
        return result;
    }
    for (const uid_t owner : owners_of_links) {
        if (owner != ::geteuid() && owner != file.status.st_uid) {
            result.problem = location_problem::untrusted_link;
            return result;
        }
    }
    result.problem = location_problem::none;
    return result;
}

file_descriptor open_located_file(const located_file& file, int flags) {
    flags |= O_CLOEXEC | O_NOCTTY;
    file_descriptor opened(
        ::open(("/proc/self/fd/" + std::to_string(file.place.get())).c_str(), flags));
    if (!opened.valid() && errno == ENOENT) {
        opened = file_descriptor(
            ::openat(file.folder, file.leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK));
    }
    struct stat status {};
    if (!opened.valid() || ::fstat(opened.get(), &status) != 0 || !same_file(status, file.status)) {
        return {};
    }
    return opened;
}

file_snapshot snapshot_of(const struct stat& status) {
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    file_snapshot snapshot;
    snapshot.size = static_cast<std::uint64_t>(status.st_size);
    snapshot.modification_time = nanoseconds(status.st_mtim);
    snapshot.change_time = nanoseconds(status.st_ctim);
    snapshot.volume = static_cast<std::uint64_t>(status.st_dev);
    snapshot.file_identity = static_cast<std::uint64_t>(status.st_ino);
    return snapshot;
}

bool same_file(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool name_leads_to(int folder, const std::string& leaf, const struct stat& status) {
    struct stat now {};
    return ::fstatat(folder, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(now, status);
}

}  // namespace platform::posix
