// Running the program on Linux the ways the fault tests need: with faults
// injected, as another user, without a capability, and stopped by a signal;
// and what those tests look at: a file's status, and odd file systems.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct program_launch {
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
};

struct finished_program {
    int wait_status = 0;
    std::string output;
    bool exited_normally() const;
    bool ended_by_signal(int signal_number) const;
};

// Starts the program in `folder` with its input on /dev/null and its output
// on `output_descriptor` (/dev/null when negative).
pid_t start_program(const std::filesystem::path& folder, const program_launch& launch,
                    int output_descriptor = -1);

// The program started in `folder` with its output captured, while the test
// goes on.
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
    finished_program finish();

  private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// Runs the program to its end with its output captured.
finished_program run_program_with(const std::filesystem::path& folder,
                                  const program_launch& launch);

// Waits for a started program and collects its wait status.
int wait_for(pid_t program);

// A moment in the program's run, held by the fault injection library until
// the test lets it go on: `at` is "before:CALL" or "after:CALL".
class pause_point {
  public:
    explicit pause_point(const std::string& at);
    ~pause_point();
    pause_point(const pause_point&) = delete;
    pause_point& operator=(const pause_point&) = delete;

    // What the program's launch needs for it.
    void add_to(program_launch& launch) const;
    // Whether the program reached the point within a minute.
    bool wait_until_reached() const;
    // The same, but false at once when `program` ends without reaching it
    // (the program is not reaped).
    bool wait_until_reached_by(pid_t program) const;
    void resume() const;

  private:
    std::string at_;
    std::filesystem::path handshake_;
};

// The status of `file` itself (a link's own); a failure fails the test.
struct stat status_of(const std::filesystem::path& file);

// An access control list in the system's extended attribute form
// (system.posix_acl_access): the owner's, the group's and others' rights,
// plus named users and then a mask.
std::string access_control_list(const std::vector<std::pair<uid_t, unsigned>>& users,
                                unsigned owner_rights, unsigned group_rights,
                                unsigned other_rights);

// A file system mounted on `where` for a test: tmpfs of `tmpfs_size`, or FUSE
// (bindfs over a folder beside it), which has neither exchange of names nor
// unnamed files. Mounting needs root; `mounted()` tells whether it worked.
class mounted_file_system {
  public:
    enum class kind { tmpfs, fuse };
    mounted_file_system(kind what, const std::filesystem::path& where,
                        const std::string& tmpfs_size = "64m");
    ~mounted_file_system();
    mounted_file_system(const mounted_file_system&) = delete;
    mounted_file_system& operator=(const mounted_file_system&) = delete;

    bool mounted() const { return mounted_; }
    // Where the file system below holds what is written on `where`.
    std::filesystem::path stored_in() const { return kind_ == kind::fuse ? source_ : where_; }

  private:
    kind kind_;
    std::filesystem::path where_;
    std::filesystem::path source_;
    bool mounted_ = false;
};

}  // namespace test_support
