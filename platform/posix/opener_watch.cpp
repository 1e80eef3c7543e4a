#include "platform/posix/opener_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/posix/folder_entries.h"
#include "platform/posix/process_look.h"

namespace platform::posix {
namespace {

// The watches on the files of this run where leases are not offered. An open
// of a watched file shows as an event (on its inode, through any name); the
// program's own opens are counted apart. A file watched before the last look
// at the processes is covered: whoever opened it before its watch was seen
// by the look, whoever opened it since shows as an event.
class watcher {
  public:
    struct entry {
        int watch;
        long events_before;   // the watch's opens when the entry was made
        long changes_before;  // and its renames, links and changes of attributes
        long own_opens = 0;
        unsigned looks_before;  // the looks done when the entry was made
        // A file a look is for, by its name in its folder and its number of
        // names (the look reads closer only descriptors of such a name).
        bool looked_for = false;
        std::string name;
        nlink_t names = 0;
    };

    static watcher& instance() {
        static watcher the_watcher;
        return the_watcher;
    }

    // The entry of an open file, watched from now on if it was not; nothing
    // where it cannot be watched.
    entry* watch(int descriptor, const struct stat& status) {
        return watch_name(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), status, 0);
    }

    entry* find(const struct stat& status) {
        const auto found = entries_.find({status.st_dev, status.st_ino});
        return found == entries_.end() ? nullptr : &found->second;
    }

    // Watches every regular file of `folder`, so that one look serves them.
    void watch_folder(int folder) {
        const file_descriptor listing(
            ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
        if (!listing.valid()) {
            return;
        }
        const std::string prefix = "/proc/self/fd/" + std::to_string(folder) + "/";
        bool room = true;
        for_each_entry(listing.get(), [&](std::string_view name, unsigned char type) {
            struct stat status {};
            if (!room || !(type == DT_REG || type == DT_UNKNOWN) ||
                ::fstatat(folder, name.data(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode)) {
                return;
            }
            entry* file = find(status);
            if (file == nullptr) {
                file = watch_name((prefix + std::string(name)).c_str(), status, IN_DONT_FOLLOW);
                room = file != nullptr || errno != ENOSPC;
            }
            if (file != nullptr) {
                file->looked_for = true;
                file->name = name;
                file->names = status.st_nlink;
            }
        });
    }

    // Whether the file was renamed, linked or given other attributes since
    // its entry was made: its name may not be the one it is looked for by.
    bool changed(const entry& file) {
        take_events();
        return overflowed_ || changes_[file.watch] > file.changes_before;
    }

    bool covered(const entry& file) const { return looks_done_ > file.looks_before; }

    const process_look& look() {
        // By name where every file looked for has the one name it was seen under.
        names_.clear();
        bool by_name = true;
        for (const auto& [identity, file] : entries_) {
            if (file.looked_for) {
                by_name = by_name && !file.name.empty() && file.names == 1;
                names_.insert(in_lower_case(file.name));
            }
        }
        last_look_ = look_at_every_process(by_name ? &names_ : nullptr);
        ++looks_done_;
        return last_look_;
    }

    process_look& last_look() { return last_look_; }

    // Opens of the file by other processes since its entry was made.
    long foreign_opens(const entry& file) {
        take_events();
        if (overflowed_) {
            return 1'000'000;  // events were lost: any of them may be an open
        }
        return opens_[file.watch] - file.events_before - file.own_opens;
    }

  private:
    int notifications_ = -1;
    std::map<std::pair<dev_t, ino_t>, entry> entries_;
    std::unordered_set<std::string> names_;
    std::unordered_map<int, long> opens_;
    std::unordered_map<int, long> changes_;
    bool overflowed_ = false;
    unsigned looks_done_ = 0;
    process_look last_look_;

    entry* watch_name(const char* path, const struct stat& status, std::uint32_t flags) {
        if (notifications_ < 0) {
            notifications_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
        const int watch = notifications_ < 0
                              ? -1
                              : ::inotify_add_watch(notifications_, path,
                                                    IN_OPEN | IN_ATTRIB | IN_MOVE_SELF | flags);
        if (watch < 0) {
            return nullptr;
        }
        take_events();
        const entry fresh{watch, opens_[watch], changes_[watch], 0, looks_done_, false, {}, 0};
        const auto [found, made] = entries_.try_emplace({status.st_dev, status.st_ino}, fresh);
        if (!made && found->second.watch != watch) {
            found->second = fresh;
        }
        return &found->second;
    }

    void take_events() {
        alignas(inotify_event) char buffer[16384];
        while (true) {
            const ssize_t got = retried_on_interruption(
                [&] { return ::read(notifications_, buffer, sizeof buffer); });
            if (got <= 0) {
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    overflowed_ = true;
                } else if ((event->mask & IN_OPEN) != 0) {
                    ++opens_[event->wd];
                } else if ((event->mask & (IN_ATTRIB | IN_MOVE_SELF)) != 0) {
                    ++changes_[event->wd];
                }
            }
        }
    }
};

// The entry of the open file, where it is still under the watch `watch`.
watcher::entry* entry_of(const file_descriptor& file, int watch, struct stat& status) {
    watcher::entry* entry =
        ::fstat(file.get(), &status) == 0 ? watcher::instance().find(status) : nullptr;
    return entry != nullptr && entry->watch == watch ? entry : nullptr;
}

}  // namespace

void opened_here(const struct stat& status) {
    if (watcher::entry* file = watcher::instance().find(status)) {
        ++file->own_opens;
    }
}

opener_watch::opener_watch(const file_descriptor& file, int folder) : file_(file), folder_(folder) {
    struct stat status {};
    watcher& files = watcher::instance();
    const watcher::entry* watched =
        ::fstat(file_.get(), &status) == 0 ? files.watch(file_.get(), status) : nullptr;
    if (watched != nullptr) {
        watch_ = watched->watch;
        foreign_opens_at_start_ = files.foreign_opens(*watched);
    }
}

bool opener_watch::opened_since() const {
    struct stat status {};
    const watcher::entry* file = entry_of(file_, watch_, status);
    return file == nullptr || watcher::instance().foreign_opens(*file) > foreign_opens_at_start_;
}

openers opener_watch::others() const {
    struct stat status {};
    watcher& files = watcher::instance();
    watcher::entry* file = entry_of(file_, watch_, status);
    if (file == nullptr) {
        return openers::unseen;
    }
    if (!files.covered(*file)) {
        file->looked_for = true;
        if (folder_ >= 0) {
            files.watch_folder(folder_);
        }
        files.look();
    }
    if (files.foreign_opens(*file) > 0 || files.changed(*file)) {
        return openers::seen;
    }
    process_look& look = files.last_look();
    const std::optional<file_key> identity = identity_of(file_.get(), look);
    if (!identity) {
        return openers::unseen;
    }
    if (look.open_files.contains(*identity) ||
        look.open_files.contains({static_cast<dev_t>(-1), identity->inode})) {
        return openers::seen;
    }
    if (!look.complete) {
        return openers::unseen;
    }
    if (!look.unseen.empty() &&
        unseen_writer_of(
            look, {status.st_uid, status.st_gid, status.st_mode, access_list_of(file_.get())})) {
        return openers::unseen;
    }
    return openers::none;
}

}  // namespace platform::posix
