#include "platform/posix/locate_file.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/posix/hold.h"

namespace platform::posix {
namespace {

// As many links as the kernel follows for one name.
constexpr int most_links_followed = 40;

constexpr long fuse_super_magic = 0x65735546;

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

// The kernel's rule for links in shared folders (protected_symlinks), held
// whatever the system's setting: a link in a sticky folder that everybody
// may write is followed only if it is the running user's own or belongs to
// the folder's owner.
bool link_may_be_followed_in(int folder, const struct stat& link, uid_t running_user) {
    struct stat status {};
    if (::fstat(folder, &status) != 0) {
        return false;
    }
    const bool shared = (status.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == running_user || link.st_uid == status.st_uid;
}

// The links followed on the way to a file by the running user, and whether
// each may be.
struct way {
    uid_t running_user = 0;
    std::vector<uid_t> owners_of_links;
    bool untrusted_link = false;
};

// Takes note of the link `link` in `folder`; false where it may not be
// followed (or one link too many).
bool follow(int folder, const struct stat& link, way& taken) {
    if (!link_may_be_followed_in(folder, link, taken.running_user)) {
        taken.untrusted_link = true;
        return false;
    }
    if (taken.owners_of_links.size() == most_links_followed) {
        return false;
    }
    taken.owners_of_links.push_back(link.st_uid);
    return true;
}

// The names of `path` from its last to its first, the order in which they
// are taken from the back.
void push_names(std::string_view path, std::vector<std::string>& names) {
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin) {
            names.emplace_back(path.substr(begin, end - begin));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        end = slash;
    }
}

// The folder that `path` names from `start`, walked one name at a time as a
// place (O_PATH, never following a link by itself), each link on the way
// held to the rules. Opened for reading, as the folder of a file to replace
// must be; nothing where it cannot be reached or a link may not be followed.
file_descriptor folder_on_the_way(int start, std::string_view path, way& taken) {
    const auto root = [] { return file_descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); };
    file_descriptor folder =
        path.starts_with('/')
            ? root()
            : file_descriptor(::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    push_names(path, names);
    while (folder.valid() && !names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == ".") {
            continue;
        }
        file_descriptor next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!next.valid() || ::fstat(next.get(), &status) != 0) {
            return {};
        }
        if (S_ISDIR(status.st_mode)) {
            folder = std::move(next);
            continue;
        }
        const std::string target = S_ISLNK(status.st_mode) && follow(folder.get(), status, taken)
                                       ? target_of_link(next.get())
                                       : std::string();
        if (target.empty()) {
            return {};
        }
        push_names(target, names);
        if (target.starts_with('/')) {
            folder = root();
        }
    }
    return folder.valid()
               ? file_descriptor(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
               : file_descriptor();
}

}  // namespace

folder_facts facts_of_folder(int folder) {
    folder_facts facts;
    struct statfs file_system {};
    facts.known = ::fstat(folder, &facts.status) == 0 && ::fstatfs(folder, &file_system) == 0;
    facts.on_fuse = facts.known && file_system.f_type == fuse_super_magic;
    return facts;
}

working_folder::working_folder() : running_user_(::geteuid()) {
    folder_ = file_descriptor(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_.valid() && !hold_folder_against_other_runs(folder_.get())) {
        folder_ = file_descriptor();
    }
    facts_ = facts_of_folder(folder_.get());
}

location locate_file(const working_folder& working, const std::filesystem::path& name_of_file) {
    location result;
    located_file& file = result.file;
    file.running_user = working.running_user();
    file.folder = working.get();
    std::string path = name_of_file.native();
    way taken;
    taken.running_user = working.running_user();
    while (true) {
        // A name in another folder, as a link may lead to.
        const std::size_t slash = path.find_last_of('/');
        if (slash != std::string::npos) {
            file_descriptor folder =
                folder_on_the_way(file.folder, std::string_view(path).substr(0, slash + 1), taken);
            if (!folder.valid()) {
                result.problem = taken.untrusted_link ? location_problem::untrusted_link
                                                      : location_problem::missing;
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
        if (!follow(file.folder, file.status, taken)) {
            result.problem =
                taken.untrusted_link ? location_problem::untrusted_link : location_problem::missing;
            return result;
        }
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
    for (const uid_t owner : taken.owners_of_links) {
        if (owner != working.running_user() && owner != file.status.st_uid) {
            result.problem = location_problem::untrusted_link;
            return result;
        }
    }
    result.problem = location_problem::none;
    return result;
}

bool names_kept_by_this_user(const folder_facts& facts, const struct stat& file, uid_t user) {
    const mode_t mode = facts.status.st_mode;
    // In a sticky folder only the file's owner, the folder's and the
    // superuser may rename or remove the file.
    const bool kept = (mode & (S_IWGRP | S_IWOTH)) == 0 ||
                      ((mode & S_ISVTX) != 0 && (file.st_uid == user || file.st_uid == 0));
    return facts.known && !facts.on_fuse &&
           (facts.status.st_uid == user || facts.status.st_uid == 0) && kept;
}

file_descriptor open_located_file(const located_file& file, int flags) {
    flags |= O_CLOEXEC | O_NOCTTY;
    file_descriptor opened(
        ::open(("/proc/self/fd/" + std::to_string(file.place.get())).c_str(), flags));
    // Without /proc, by its name, only where nobody else could have put
    // something else under it since it was looked at.
    if (!opened.valid() && errno == ENOENT &&
        names_kept_by_this_user(facts_of_folder(file.folder), file.status, file.running_user)) {
        opened = file_descriptor(
            ::openat(file.folder, file.leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK));
    }
    struct stat status {};
    if (!opened.valid() || ::fstat(opened.get(), &status) != 0 ||
        identity_of(status) != identity_of(file.status)) {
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
    snapshot.identity = identity_of(status);
    return snapshot;
}

file_identity identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool entry_is(int folder, const std::string& leaf, const file_identity& identity) {
    struct stat now {};
    return ::fstatat(folder, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           identity_of(now) == identity;
}

}  // namespace platform::posix
