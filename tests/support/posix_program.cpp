/*
 * Starts the program under test as a child process in whatever surroundings a launch asks for,
 * feeds it input, collects its output and exit, and can hold it at chosen moments. Everything the
 * child needs is built before the fork; the child then only makes system calls until it executes
 * the program, and a step that fails becomes an exit code which the parent turns into a test
 * failure. Holding works through a folder shared with the program: one file appears when it is
 * held, another lets it go on. The rest are helpers that watch leases, read file status and
 * attributes, and mount file systems.
 */
#include "tests/support/posix_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace test_support {

namespace {

// Exit codes of the child between fork and exec, when it could not become the
// program as asked; the program itself ends with 0 or by a signal.
enum class start_failure : int {
    // The codes run on from here without a gap: 120 for /proc up to 127 for the PID namespace, so
    // a failed exec is 125. A new one needs its case in description_of(), or finish() takes it for
    // the program's own exit status.
    could_not_hide_proc = 120,
    could_not_drop_the_lease_capability,
    could_not_change_group,
    could_not_change_user,
    could_not_enter_the_folder,
    could_not_execute_the_program,
    could_not_limit_the_file_size,
    could_not_enter_a_pid_namespace,
};

// Null means that the status is none of the codes above, which finish() reads as a program started
// as asked. That covers 0 and also the -1 stored for a death by signal.
const char* description_of(int exit_status) {
    switch (static_cast<start_failure>(exit_status)) {
        case start_failure::could_not_hide_proc:
            return "could not hide /proc";
        case start_failure::could_not_drop_the_lease_capability:
            return "could not drop the lease capability";
        case start_failure::could_not_change_group:
            return "could not change the group";
        case start_failure::could_not_change_user:
            return "could not change the user";
        case start_failure::could_not_enter_the_folder:
            return "could not enter the folder";
        case start_failure::could_not_execute_the_program:
            return "could not execute the program";
        case start_failure::could_not_limit_the_file_size:
            return "could not limit the file size";
        case start_failure::could_not_enter_a_pid_namespace:
            return "could not enter a PID namespace of its own";
    }
    return nullptr;
}

// Leaves by _exit, not exit: the child is a copy of the test, and must not run its exit handlers
// or write out its buffered output a second time.
[[noreturn]] void fail_to_start(start_failure failure) {
    ::_exit(static_cast<int>(failure));
}

// A copy of `file`, for a program run as another user, who may not be able to
// reach the build folder (a clone in a home folder of mode 700): made once in a
// folder that every user can enter and read, and removed when the tests end.
std::string copy_that_every_user_reaches(const std::filesystem::path& file) {
    using std::filesystem::perms;
    constexpr perms readable_by_all = perms::owner_all | perms::group_read | perms::group_exec |
                                      perms::others_read | perms::others_exec;
    // Made at the first call and destroyed at the end of the test process. The folder is opened to
    // every user before the first copy goes in.
    static const struct folder_for_copies {
        temporary_folder folder;
        folder_for_copies() { std::filesystem::permissions(folder.path(), readable_by_all); }
    } copies;
    // Without the lock two threads could both find no copy, and the second copy_file would throw
    // because the target exists by then.
    static std::mutex copying;
    const std::lock_guard<std::mutex> one_at_a_time(copying);
    // Copies are told apart by file name alone, so files passed here need different names.
    const std::filesystem::path copy = copies.folder.path() / file.filename();
    if (!std::filesystem::exists(copy)) {
        std::filesystem::copy_file(file, copy);
        // copy_file brings the source's mode along, which may shut other users out.
        std::filesystem::permissions(copy, readable_by_all);
    }
    return copy.string();
}

// Everything the child needs, made before the fork. Another thread of the
// test may hold a lock (the allocator's, the environment's) at the fork, and
// the child would wait for it forever: so between fork and exec it makes
// nothing and makes only system calls.
class prepared_start {
  public:
    // Runs in the parent, where allocating is still allowed. The pointer arrays end up pointing
    // into `launch`, into this object's own strings and into the test's environment, so none of
    // these may change or go before the fork.
    prepared_start(const std::filesystem::path& folder, const program_launch& launch)
        : launch_(launch),
          program_(launch.user ? copy_that_every_user_reaches(program_path())
                               : program_path().string()),
          folder_(folder.string()) {
        // A folder too long for one call (PATH_MAX) is entered one folder at
        // a time.
        if (folder.is_absolute()) {
            // The root is left out, as enter_the_folder() goes there first: /a/b/c gives "a", "b"
            // and "c".
            for (const std::filesystem::path& part : folder.relative_path()) {
                folder_parts_.push_back(part.string());
            }
        }
        argv_.push_back(program_.data());
        for (const std::string& argument : launch_.arguments) {
            argv_.push_back(const_cast<char*>(argument.c_str()));
        }
        argv_.push_back(nullptr);

        // A copy, as settings are added to it below and the caller's launch must stay as it is.
        settings_ = launch_.environment;
        if (launch_.inject_faults) {
            settings_.push_back("LD_PRELOAD=" +
                                (launch.user
                                     ? copy_that_every_user_reaches(HAND_HISTORY_FAULT_INJECTION)
                                     : std::string(HAND_HISTORY_FAULT_INJECTION)));
            // A sanitizer build wants its own runtime first; the library does
            // not mind where it stands.
            settings_.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        }
        // The test's environment, where a setting does not replace it.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            // The part before the "=", or the whole entry if it has none: "PATH=/bin" gives
            // "PATH".
            const std::string_view name(*entry, std::strcspn(*entry, "="));
            const bool replaced =
                std::any_of(settings_.begin(), settings_.end(), [&](auto& setting) {
                    // The "=" must follow at once, so that a setting "PATHS=x" does not replace
                    // the test's PATH. For LD_PRELOAD, ten characters long, it is setting[10] that
                    // is looked at.
                    return setting.starts_with(name) && setting.size() > name.size() &&
                           setting[name.size()] == '=';
                });
            if (!replaced) {
                environment_.push_back(*entry);
            }
        }
        // Pointers are taken only now that settings_ is complete: another push_back could move the
        // strings and leave the pointers dangling.
        for (std::string& setting : settings_) {
            environment_.push_back(setting.data());
        }
        environment_.push_back(nullptr);
    }

    // In the child: becomes the program, or exits saying why not.
    [[noreturn]] void become_the_program() const {
        // The test's own signal settings are not the program's.
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
            ::signal(signal_number, SIG_DFL);
        }
        // This takes the capability out of the bounding set, so the superuser's program does not
        // get it back at the exec. It needs privilege, as do the namespace steps below, and so
        // comes before the change of user.
        if (launch_.without_lease_capability && ::prctl(PR_CAPBSET_DROP, 28 /* CAP_LEASE */) != 0) {
            fail_to_start(start_failure::could_not_drop_the_lease_capability);
        }
        // The order matters: first a mount namespace of its own, then its mounts made private, and
        // only then the unmount. Otherwise the unmount could spread to the test's own /proc.
        // Detaching works even while something below /proc is in use.
        if (launch_.without_proc &&
            (::unshare(CLONE_NEWNS) != 0 ||
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::umount2("/proc", MNT_DETACH) != 0)) {
            fail_to_start(start_failure::could_not_hide_proc);
        }
        // Only the new inner process returns from this call; the steps below and the exec happen
        // there.
        if (launch_.in_a_pid_namespace_of_its_own) {
            enter_a_pid_namespace_of_its_own();
        }
        // The group goes before the user, since after setuid to an ordinary user the process may
        // no longer change its groups. setgroups replaces the supplementary groups inherited from
        // the test.
        if (launch_.group) {
            const gid_t group = *launch_.group;
            if (::setgroups(1, &group) != 0 || ::setgid(group) != 0) {
                fail_to_start(start_failure::could_not_change_group);
            }
        }
        // Called by the superuser, setuid sets the real, effective and saved user at once, so
        // there is no way back: steps that need privilege belong above.
        if (launch_.user && ::setuid(*launch_.user) != 0) {
            fail_to_start(start_failure::could_not_change_user);
        }
        // The hard limit is set along with the soft one, so an unprivileged program cannot raise
        // it again. With SIGXFSZ back at its default, a write past the limit ends a program that
        // does not handle the signal.
        if (launch_.file_size_limit) {
            const rlimit limit{*launch_.file_size_limit, *launch_.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                fail_to_start(start_failure::could_not_limit_the_file_size);
            }
        }
        // Entered after the change of user, so that user's own rights decide whether the folder
        // can be reached.
        if (!enter_the_folder()) {
            fail_to_start(start_failure::could_not_enter_the_folder);
        }
        ::execve(program_.c_str(), argv_.data(), environment_.data());
        // Reached only when execve failed, as it does not return otherwise.
        fail_to_start(start_failure::could_not_execute_the_program);
    }

  private:
    // In the child: goes on as the first process of a new PID namespace, with
    // a /proc of its own, while this process waits for it and ends as it
    // ends.
    static void enter_a_pid_namespace_of_its_own() {
        // unshare moves only later children into the new PID namespace, not the caller, hence the
        // fork that follows.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            fail_to_start(start_failure::could_not_enter_a_pid_namespace);
        }
        const pid_t first = ::fork();
        if (first < 0) {
            fail_to_start(start_failure::could_not_enter_a_pid_namespace);
        }
        // This is the process whose number the test knows as pid(). It stands in for the program,
        // so a signal sent to that number arrives here and not at the program.
        if (first > 0) {
            // Nothing of the test's stays open here: the end of the program's
            // input is the end of the test's pipe.
            ::close_range(3, ~0U, 0);
            int status = 0;
            while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
            }
            // Dies of the same signal, so that finish() sees a death by signal and not an exit: a
            // program ended by SIGKILL (9) makes this process end by 9 too. The _exit below is for
            // a program that exited, or for a signal that did not end this process.
            if (WIFSIGNALED(status)) {
                ::signal(WTERMSIG(status), SIG_DFL);
                ::kill(::getpid(), WTERMSIG(status));
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        // Made private first, so the new /proc does not show in the test's namespace. It has to be
        // mounted from in here, because a proc mount shows the PID namespace of the process that
        // mounts it.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            fail_to_start(start_failure::could_not_enter_a_pid_namespace);
        }
    }

    // A reference: the launch must outlive this object.
    const program_launch& launch_;
    std::string program_;
    std::string folder_;
    std::vector<std::string> folder_parts_;
    // Points into program_ and the launch's arguments, as environment_ points into settings_; a
    // copy of this object would still point at the first one's strings.
    std::vector<char*> argv_;
    std::vector<std::string> settings_;
    std::vector<char*> environment_;

    // Tries the whole path, and only when that is too long starts at the root and goes down part
    // by part. A relative folder has no parts and simply fails. It runs after the fork, so it uses
    // only strings made before.
    bool enter_the_folder() const {
        if (::chdir(folder_.c_str()) == 0) {
            return true;
        }
        if (errno != ENAMETOOLONG || folder_parts_.empty() || ::chdir("/") != 0) {
            return false;
        }
        for (const std::string& part : folder_parts_) {
            if (::chdir(part.c_str()) != 0) {
                return false;
            }
        }
        return true;
    }
};

// A short write goes on with the rest: of 10 bytes with 4 written, 6 remain. The first failed
// write ends it without a report.
void write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Reads what is there; with `wait`, until the end of the output.
bool read_into(int descriptor, std::string& output, bool wait) {
    char buffer[65536];
    while (true) {
        pollfd ready{descriptor, POLLIN, 0};
        // -1 waits without a limit, 0 only looks. A closed writing end also wakes poll, so the end
        // of the output is noticed by the read below.
        const int polled = ::poll(&ready, 1, wait ? -1 : 0);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        // Nothing there for now, but the output has not ended: true means that there may be more.
        if (polled <= 0) {
            return true;
        }
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;  // the end (EIO on a terminal whose program ended)
        }
        output.append(buffer, static_cast<std::size_t>(got));
        // Without `wait` it goes round until nothing is left. With it, one chunk is enough for a
        // call, so that finish() can look for the prompt between chunks.
        if (!wait) {
            continue;
        }
        return true;
    }
}

}  // namespace

running_program::running_program(const std::filesystem::path& folder, const program_launch& launch)
    : output_kind_(launch.output), input_(launch.input) {
    using output_kind = program_launch::output_kind;
    // Must stand before either fork, as the child may not allocate.
    const prepared_start start(folder, launch);
    if (launch.output == output_kind::terminal) {
        int terminal = -1;
        // The child gets the terminal as its standard input, output and error. Nothing is typed
        // yet: input_ keeps the text until finish() sees the prompt.
        pid_ = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            start.become_the_program();
        }
        output_ = file_descriptor(terminal);
        return;
    }
    // The ends close on exec, but the copies dup2 makes do not, so the program keeps just its
    // standard descriptors. Standard error stays the test's own here.
    pipe_ends input = new_pipe();
    pipe_ends output;
    if (launch.output != output_kind::thrown_away) {
        output = new_pipe();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        const int nothing = ::open("/dev/null", O_RDWR);
        ::dup2(input.reading.get(), STDIN_FILENO);
        ::dup2(launch.output == output_kind::thrown_away ? nothing : output.writing.get(),
               STDOUT_FILENO);
        start.become_the_program();
    }
    input.reading = file_descriptor();
    // All the input goes in before any output is read, so input larger than the pipe holds keeps
    // the constructor here until the program reads it.
    write_all(input.writing.get(), launch.input);
    // Closing the last writing end is what gives the program the end of its input.
    input.writing = file_descriptor();
    // Unread, the reading end goes with `output`, and the program's writes fail.
    if (launch.output == output_kind::captured) {
        // The writing end stays in the local `output` and closes with it when the constructor
        // returns. If the test kept it, finish() would never see the end.
        output_ = std::move(output.reading);
    }
}

// Waits for a program that nobody finished, so that no child is left unreaped.
running_program::~running_program() {
    if (pid_ > 0) {
        finish();
    }
}

// What is returned here will not be in the result of finish(). On a terminal that includes the
// closing prompt: once it is taken here, finish() does not see it and types nothing.
std::string running_program::output_so_far() {
    std::string output;
    if (output_.valid()) {
        read_into(output_.get(), output, false);
    }
    return output;
}

// Reads to the end before it waits: a program with more output than the pipe holds would block on
// its write and never exit.
program_result running_program::finish() {
    program_result result;
    bool answered = output_kind_ != program_launch::output_kind::terminal;
    // The output adds up over the rounds, so a prompt that arrives split over two reads is still
    // recognised.
    while (output_.valid() && read_into(output_.get(), result.output, true)) {
        // On a terminal the input is typed once the prompt shows, and the
        // program must show it first.
        if (!answered && result.output.ends_with(closing_prompt)) {
            write_all(output_.get(), input_);
            answered = true;
        }
    }
    output_ = file_descriptor();
    const int status = wait_for(pid_);
    // Marks the program as reaped. Both destructors look at this before they call finish(), since
    // waitpid takes -1 to mean any child.
    pid_ = -1;
    // Exactly one of the two tells the story: an exit with 3 gives exit status 3 and signal 0, a
    // death by SIGKILL gives -1 and 9.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (const char* failure = description_of(result.exit_status)) {
        ADD_FAILURE() << "the program was not started as asked: " << failure;
    }
    return result;
}

program_result run_program(const std::filesystem::path& folder, const program_launch& launch) {
    return running_program(folder, launch).finish();
}

bool superuser() {
    return ::geteuid() == 0;
}

int wait_for(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

pipe_ends new_pipe() {
    int ends[2];
    // The flag is set in the same call that makes the pipe, so a program started meanwhile by
    // another thread cannot inherit the ends.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    return {file_descriptor(ends[0]), file_descriptor(ends[1])};
}

held_moment::held_moment(const std::string& at) : at_(at) {
    // The program may run as another user.
    std::filesystem::permissions(handshake_.path(), std::filesystem::perms::all);
}

// The body runs before handshake_ is destroyed, so there is still a folder to make the file in.
held_moment::~held_moment() {
    go_on();
}

void held_moment::add_to(program_launch& launch) const {
    launch.inject_faults = true;
    // The second moment of a run has names of its own.
    const bool second = std::any_of(
        launch.environment.begin(), launch.environment.end(),
        [](const std::string& setting) { return setting.starts_with("HAND_HISTORY_FAULT_HOLD="); });
    // The "=" in the search above makes it match the first moment's name only. A third moment
    // would get "_2" again, so a launch takes two at most.
    const std::string suffix = second ? "_2" : "";
    launch.environment.push_back("HAND_HISTORY_FAULT_HOLD" + suffix + "=" + at_);
    launch.environment.push_back("HAND_HISTORY_FAULT_HANDSHAKE" + suffix + "=" +
                                 handshake_.path().string());
}

bool held_moment::wait_until_held(const running_program& program) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const pid_t pid = program.pid();
    const auto ended = [pid] {
        // Zeroed because waitid also returns 0 when the child still runs, and then leaves si_pid
        // at 0; only a matching number means that it ended.
        siginfo_t ending{};
        // WNOWAIT leaves the program to whoever waits for it.
        return pid > 0 &&
               ::waitid(P_PID, static_cast<id_t>(pid), &ending, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               ending.si_pid == pid;
    };
    const std::filesystem::path held = handshake_.path() / "held";
    while (!std::filesystem::exists(held)) {
        if (std::chrono::steady_clock::now() > deadline || ended()) {
            // Looks once more, as the program may have made the file between the loop's check and
            // its end.
            return std::filesystem::exists(held);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The file's existence is the whole signal. Without O_EXCL a second call just opens it again, so
// finish() and the destructors may repeat it.
void held_moment::go_on() const {
    const file_descriptor go_on(
        ::open((handshake_.path() / "go_on").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

held_program::held_program(const std::filesystem::path& folder,
                           const std::vector<std::string>& moments, program_launch launch) {
    // Every moment must be in the launch's environment before the program starts. `launch` is this
    // constructor's own copy, so the caller's stays as it was.
    for (const std::string& at : moments) {
        // On the heap, because a held_moment can be neither copied nor moved within a vector.
        moments_.push_back(std::make_unique<held_moment>(at));
        moments_.back()->add_to(launch);
    }
    program_ = std::make_unique<running_program>(folder, launch);
}

// After the body, program_ goes before moments_, the reverse of their declaration, so the
// handshake folders outlast the program.
held_program::~held_program() {
    if (program_->pid() > 0) {
        finish();
    }
}

bool held_program::wait_until_held(std::size_t index) const {
    // An index beyond the moments throws std::out_of_range.
    return moments_.at(index)->wait_until_held(*program_);
}

void held_program::go_on(std::size_t index) const {
    moments_.at(index)->go_on();
}

program_result held_program::finish() {
    // All are released before the wait: a program still held at one of them would never end.
    for (const std::unique_ptr<held_moment>& moment : moments_) {
        moment->go_on();
    }
    return program_->finish();
}

// Returns at once, while the child may still be blocked in its open, for instance by a lease; the
// caller gets the result from wait_for(). The file is never created here.
pid_t open_in_another_process(const std::filesystem::path& file, const std::string& text) {
    const pid_t opener = ::fork();
    if (opener == 0) {
        const int descriptor =
            ::open(file.c_str(), (text.empty() ? O_RDONLY : O_WRONLY | O_APPEND) | O_CLOEXEC);
        if (descriptor < 0) {
            ::_exit(errno == ENOENT ? no_such_file : 1);
        }
        // A write that took only part of the text counts as failed, and so does a failing close.
        const bool done = text.empty() || ::write(descriptor, text.data(), text.size()) ==
                                              static_cast<ssize_t>(text.size());
        ::_exit(done && ::close(descriptor) == 0 ? 0 : 1);
    }
    return opener;
}

namespace {

// Whether the kernel is holding back an open of the file with this inode
// until the lease on it is given up.
bool lease_breaking_on(ino_t inode) {
    std::ifstream locks("/proc/locks");
    // The device and inode field ends in ":<inode> ".
    std::string inode_field = std::to_string(inode);
    // The colon and the space keep one number from matching inside another: inode 1234 becomes
    // ":1234 ", which is found in "08:01:1234 " but not in "08:01:51234 ". The device is not
    // compared.
    inode_field.insert(0, 1, ':').push_back(' ');
    for (std::string line; std::getline(locks, line);) {
        if (line.find("BREAKING") != std::string::npos &&
            line.find(inode_field) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool wait_for_lease_breaking_on(ino_t inode) {
    // 10,000 rounds of at least 1 ms each make up the 10 s.
    for (int waited = 0; waited < 10'000 && !lease_breaking_on(inode); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked anew, so the answer is the state on return, whichever way the loop ended.
    return lease_breaking_on(inode);
}

// `struct` is needed, as the function stat hides the type of the same name. After a failure the
// test goes on with an all-zero status.
struct stat status_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
    return status;
}

std::optional<std::string> extended_attribute_of(const std::filesystem::path& file,
                                                 const char* name) {
    // A value longer than this buffer makes the call fail, and so comes back as nothing.
    char value[4096];
    const ssize_t size = ::lgetxattr(file.c_str(), name, value, sizeof value);
    if (size < 0) {
        return std::nullopt;
    }
    // Built with its size, since a value may contain zero bytes.
    return std::string(value, static_cast<std::size_t>(size));
}

// The result is 4 bytes of version and 8 for each entry: 28 bytes without named users, 44 with
// one, who also brings the mask. The entries must keep this order, as the kernel refuses a list
// that is out of order or names users without a mask.
std::string access_control_list(const std::vector<std::pair<uid_t, unsigned>>& users,
                                unsigned owner_rights, unsigned group_rights,
                                unsigned other_rights) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, std::size_t size) {
        for (std::size_t byte = 0; byte < size; ++byte) {
            // Lowest byte first, whatever the machine's own order: put(2, 4) gives 02 00 00 00.
            bytes += static_cast<char>((value >> (8 * byte)) & 0xFF);
        }
    };
    constexpr std::uint32_t no_id = 0xFFFFFFFF;
    const auto entry = [&](std::uint32_t tag, std::uint32_t rights, std::uint32_t id) {
        put(tag, 2), put(rights, 2), put(id, 4);
    };
    put(2, 4);  // version
    entry(0x01, owner_rights, no_id);
    for (const auto& [user, rights] : users) {
        entry(0x02, rights, user);
    }
    entry(0x04, group_rights, no_id);
    if (!users.empty()) {
        // The mask caps what named users and the group get at read and write: rights of 7 count as
        // 6.
        entry(0x10, 06, no_id);  // mask
    }
    entry(0x20, other_rights, no_id);
    return bytes;
}

mounted_file_system::mounted_file_system(kind what, const std::filesystem::path& where,
                                         const std::string& tmpfs_size)
    : kind_(what), where_(where), source_(where.string() + "-source") {
    std::filesystem::create_directories(where_);
    // tmpfs keeps its files itself, so the source folder is never made and stored_in() gives
    // `where`.
    if (what == kind::tmpfs) {
        mounted_ =
            ::mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + tmpfs_size).c_str()) == 0;
        return;
    }
    std::filesystem::create_directories(source_);
    if (what == kind::overlay) {
        const std::string below = where_.string() + "-below";
        const std::string work = where_.string() + "-work";
        std::filesystem::create_directories(below);
        std::filesystem::create_directories(work);
        // overlayfs wants the upper and the work folder on one file system, which being side by
        // side gives them. The paths go in as they are, so `where` may contain no comma or colon.
        const std::string options =
            "lowerdir=" + below + ",upperdir=" + source_.string() + ",workdir=" + work;
        mounted_ = ::mount("overlay", where_.c_str(), "overlay", 0, options.c_str()) == 0;
        return;
    }
    // bindfs goes into the background once it has mounted, so the end of this child with 0 means
    // that the mount is there. Where the tool is missing, the child exits with 127 and mounted()
    // is false.
    const pid_t mounter = ::fork();
    if (mounter == 0) {
        const int nothing = ::open("/dev/null", O_RDWR);
        ::dup2(nothing, STDOUT_FILENO);
        ::dup2(nothing, STDERR_FILENO);
        ::execlp("bindfs", "bindfs", source_.c_str(), where_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int status = wait_for(mounter);
    mounted_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Detaches, so that files still open below `where` do not stop the unmount. The folders made
// beside it are left in place.
mounted_file_system::~mounted_file_system() {
    if (mounted_) {
        ::umount2(where_.c_str(), MNT_DETACH);
    }
}

}  // namespace test_support
