// What a watch on a file shows where leases are not offered: the other
// processes that have the file open or mapped, and opens after the watch,
// the program's own apart.

#include "platform/posix/opener_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/posix/file_descriptor.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::posix::file_descriptor;
using platform::posix::opener_watch;
using platform::posix::openers;

// How another process reaches the file.
enum class reach { reads, maps_writable_and_closes, as_a_place_only };

// Another process that reaches `file` as `how` says, then waits until the
// test ends it.
class other_process {
  public:
    other_process(const fs::path& file, reach how) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const std::string name = file.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Nothing of the test's own: its descriptor of the file least.
            ::dup2(ready[1], STDIN_FILENO);
            ::close_range(3, ~0U, 0);
            const int flags = how == reach::maps_writable_and_closes ? O_RDWR
                              : how == reach::as_a_place_only        ? O_PATH
                                                                     : O_RDONLY;
            const int descriptor = ::open(name.c_str(), flags);
            if (descriptor < 0 || (how == reach::maps_writable_and_closes &&
                                   (::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED,
                                           descriptor, 0) == MAP_FAILED ||
                                    ::close(descriptor) != 0))) {
                ::_exit(1);
            }
            (void)!::write(STDIN_FILENO, "!", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char answer = 0;
        EXPECT_EQ(::read(ready[0], &answer, 1), 1) << "the other process did not reach the file";
        ::close(ready[0]);
    }
    ~other_process() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    other_process(const other_process&) = delete;
    other_process& operator=(const other_process&) = delete;

  private:
    pid_t pid_ = -1;
};

// A file of a hand in a folder of its own, open here for reading.
struct watched_file {
    test_support::temporary_folder folder;
    fs::path name = folder.path() / "today.txt";
    file_descriptor folder_descriptor;
    file_descriptor descriptor;

    watched_file() {
        std::ofstream(name) << "Hero collected $10 from pot\n";
        folder_descriptor = file_descriptor(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY));
        descriptor = file_descriptor(::open(name.c_str(), O_RDONLY));
    }
};

TEST(opener_watch, sees_other_processes_that_have_the_file_open_or_mapped) {
    struct process_case {
        const char* what;
        std::optional<reach> how;
        bool seen;
    };
    const process_case cases[] = {
        {"one that reads it", reach::reads, true},
        {"one that mapped it writable and closed its descriptor", reach::maps_writable_and_closes,
         true},
        {"one that opened it only as a place", reach::as_a_place_only, false},
        {"none", std::nullopt, false},
    };
    for (const process_case& c : cases) {
        SCOPED_TRACE(c.what);
        watched_file file;
        std::optional<other_process> other;
        if (c.how) {
            other.emplace(file.name, *c.how);
        }
        const opener_watch watch(file.descriptor, file.folder_descriptor.get());
        ASSERT_TRUE(watch.watching());

        const openers found = watch.others();

        // Where a process that could write the file cannot be looked at (in
        // many containers, the first process), nobody is `none`.
        if (c.seen) {
            EXPECT_EQ(found, openers::seen);
        } else {
            EXPECT_NE(found, openers::seen);
        }
    }
}

TEST(opener_watch, an_open_by_another_process_after_the_watch_shows_and_an_own_open_does_not) {
    watched_file file;
    const opener_watch watch(file.descriptor, file.folder_descriptor.get());
    ASSERT_TRUE(watch.watching());
    ASSERT_NE(watch.others(), openers::seen);
    {
        const file_descriptor own(::open(file.name.c_str(), O_RDONLY));
        struct stat status {};
        ASSERT_EQ(::fstat(own.get(), &status), 0);
        platform::posix::opened_here(status);
    }
    EXPECT_FALSE(watch.opened_since());
    EXPECT_NE(watch.others(), openers::seen);

    const other_process other(file.name, reach::reads);

    EXPECT_TRUE(watch.opened_since());
    EXPECT_EQ(watch.others(), openers::seen);
}

}  // namespace
