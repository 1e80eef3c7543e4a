// Starting the program on Linux in every way the tests need (with faults
// injected, as another user, without a capability or /proc, in a PID
// namespace of its own, on a terminal, with its output thrown away or
// unread), all through one piece of code; and
// what those tests look at: a file's status, and odd file systems.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/file_descriptor.h"
#include "tests/support/test_support.h"

namespace test_support {

using platform::posix::file_descriptor;

// The two ends of a new pipe, closed on exec.
struct pipe_ends {
    file_descriptor reading;
    file_descriptor writing;
};
pipe_ends new_pipe();

struct program_launch {
    // On standard input, which then ends; on a terminal, typed once the
    // closing prompt shows.
    std::string input;
    std::vector<std::string> arguments;
    // NAME=value settings added to the program's environment.
    std::vector<std::string> environment;
    // Loads the fault injection library into the program (see fault_injection.cpp).
    bool inject_faults = false;
    // Runs the program as this user, with this group as its only group.
    std::optional<uid_t> user;
    std::optional<gid_t> group;
    // Runs the program as the superuser without the capability to take
    // leases on other users' files.
    bool without_lease_capability = false;
    // Runs the program where /proc is not mounted (a bare container).
    bool without_proc = false;
    // Runs the program as the first process of a PID namespace of its own,
    // with a /proc of that namespace (as `unshare -p -f --mount-proc` does:
    // a sandbox or a container that shares the folder).
    bool in_a_pid_namespace_of_its_own = false;
    // Runs the program with this limit on the size of files it writes
    // (ulimit -f), in bytes.
    std::optional<rlim_t> file_size_limit;

    enum class output_kind {
        captured,     // a pipe the test reads
        thrown_away,  // /dev/null
        unread,       // a pipe whose reading end is closed: writes fail
        terminal,     // a pseudo-terminal the test reads
    };
    output_kind output = output_kind::captured;
};

// The program started in `folder`, while the test goes on.
class running_program {
  public:
    running_program(const std::filesystem::path& folder, const program_launch& launch);
    ~running_program();
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;

    pid_t pid() const { return pid_; }
    // What the program has written so far and nobody read yet, without
    // waiting for more.
    std::string output_so_far();
    // Waits for the end, with all that the program wrote since the last read.
    // A program that could not even be started as asked fails the test.
    program_result finish();

  private:
    pid_t pid_ = -1;
    file_descriptor output_;
    program_launch::output_kind output_kind_;
    std::string input_;
};

// Runs the program to its end.
program_result run_program(const std::filesystem::path& folder, const program_launch& launch);

// A moment in the program's run at which the fault injection library holds
// the program until the test lets it go on. `at` names it as the library
// does: "before:CALL", "after:CALL", or either with "#N" for the Nth such
// call. (On Windows the call stopper holds it: held_program_windows.h.)
class held_moment {
  public:
    explicit held_moment(const std::string& at);
    // Lets a program that is still held go on.
    ~held_moment();
    held_moment(const held_moment&) = delete;
    held_moment& operator=(const held_moment&) = delete;

    // What the program's launch needs for it; a launch may take two.
    void add_to(program_launch& launch) const;
    // Whether `program` is held at the moment now: false once it has ended
    // without reaching it (it is not reaped), or after a minute.
    bool wait_until_held(const running_program& program) const;
    // Lets the held program go on.
    void go_on() const;

  private:
    std::string at_;
    temporary_folder handshake_;
};

// The program started in `folder` as `launch` says, to be held at each of
// `moments` (one or two, named as held_moment names them) as it reaches
// them: what every test that acts in a held moment sets up. When it goes, it
// lets the program go on from wherever it is held and waits for its end.
class held_program {
  public:
    held_program(const std::filesystem::path& folder, const std::vector<std::string>& moments,
                 program_launch launch = {});
    ~held_program();
    held_program(const held_program&) = delete;
    held_program& operator=(const held_program&) = delete;

    pid_t pid() const { return program_->pid(); }
    // What it has written so far (see running_program::output_so_far).
    std::string output_so_far() { return program_->output_so_far(); }
    // Whether the program is held at moments[index] now (see
    // held_moment::wait_until_held).
    [[nodiscard]] bool wait_until_held(std::size_t index = 0) const;
    // Lets the program go on from moments[index].
    void go_on(std::size_t index = 0) const;
    // Lets it go on from every moment, and waits for its end.
    program_result finish();

  private:
    std::vector<std::unique_ptr<held_moment>> moments_;
    std::unique_ptr<running_program> program_;
};

// Opens `file` in a process of its own, which appends `text` when it is not
// empty. It exits 0 when all went well, `no_such_file` when there was no such
// file to open.
inline constexpr int no_such_file = 2;
pid_t open_in_another_process(const std::filesystem::path& file, const std::string& text);

// Waits (up to 10 s) until the kernel holds back somebody's open of the file
// with this inode until a lease on it is given up; whether it came to that.
bool wait_for_lease_breaking_on(ino_t inode);

// The status of `file` itself (a link's own); a failure fails the test.
struct stat status_of(const std::filesystem::path& file);

// The value of the extended attribute `name` of `file` itself (a link's own),
// or nothing where it has none or cannot be read.
std::optional<std::string> extended_attribute_of(const std::filesystem::path& file,
                                                 const char* name);

// An access control list in the system's extended attribute form
// (system.posix_acl_access): the owner's, the group's and others' rights,
// plus named users and then a mask.
std::string access_control_list(const std::vector<std::pair<uid_t, unsigned>>& users,
                                unsigned owner_rights, unsigned group_rights,
                                unsigned other_rights);

// A file system mounted on `where` for a test: tmpfs of `tmpfs_size`; FUSE
// (bindfs over a folder beside it), which has neither exchange of names nor
// unnamed files; or overlayfs (its upper folder beside it, and its lower one,
// `where` with "-below"). Mounting needs root; `mounted()` tells whether it
// worked.
class mounted_file_system {
  public:
    enum class kind { tmpfs, fuse, overlay };
    mounted_file_system(kind what, const std::filesystem::path& where,
                        const std::string& tmpfs_size = "64m");
    ~mounted_file_system();
    mounted_file_system(const mounted_file_system&) = delete;
    mounted_file_system& operator=(const mounted_file_system&) = delete;

    bool mounted() const { return mounted_; }
    // Where the file system below holds what is written on `where`.
    std::filesystem::path stored_in() const { return kind_ == kind::tmpfs ? where_ : source_; }

  private:
    kind kind_;
    std::filesystem::path where_;
    std::filesystem::path source_;
    bool mounted_ = false;
};

// Whether the tests run as the superuser, which some of them need (other
// users, mounting, chattr).
bool superuser();

// Waits for a child process of the test (not the program) to end; its wait
// status.
int wait_for(pid_t child);

}  // namespace test_support
