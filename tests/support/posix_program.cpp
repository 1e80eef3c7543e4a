#include "tests/support/posix_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace test_support {

bool finished_program::exited_normally() const {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

bool finished_program::ended_by_signal(int signal_number) const {
    return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal_number;
}

pid_t start_program(const std::filesystem::path& folder, const program_launch& launch,
                    int output_descriptor) {
    const std::string program = program_path().string();
    std::vector<std::string> settings = launch.environment;
    if (launch.inject_faults) {
        settings.push_back(std::string("LD_PRELOAD=") + HAND_HISTORY_FAULT_INJECTION);
        // A sanitizer build wants its own runtime first; the library does not
        // mind where it stands.
        settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    const int nothing = ::open("/dev/null", O_RDWR);
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(output_descriptor >= 0 ? output_descriptor : nothing, STDOUT_FILENO);
    for (const std::string& setting : settings) {
        ::putenv(const_cast<char*>(setting.c_str()));
    }
    // The test's own signal settings are not the program's.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        ::signal(signal_number, SIG_DFL);
    }
    if (launch.without_lease_capability && ::prctl(PR_CAPBSET_DROP, 28 /* CAP_LEASE */) != 0) {
        ::_exit(125);
    }
    if (launch.without_proc && (::unshare(CLONE_NEWNS) != 0 ||
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                ::umount2("/proc", MNT_DETACH) != 0)) {
        ::_exit(122);
    }
    if (launch.group) {
        const gid_t group = *launch.group;
        if (::setgroups(1, &group) != 0 || ::setgid(group) != 0) {
            ::_exit(124);
        }
    }
    if (launch.user && ::setuid(*launch.user) != 0) {
        ::_exit(123);
    }
    if (::chdir(folder.c_str()) != 0) {
        ::_exit(126);
    }
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

int wait_for(pid_t program) {
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

running_program::running_program(const std::filesystem::path& folder,
                                 const program_launch& launch) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_ = start_program(folder, launch, output[1]);
    ::close(output[1]);
    output_ = output[0];
}

running_program::~running_program() {
    if (pid_ > 0) {
        finish();
    }
}

std::string running_program::output_so_far() {
    std::string output;
    pollfd ready{output_, POLLIN, 0};
    char buffer[65536];
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(got));
    }
    return output;
}

finished_program running_program::finish() {
    finished_program result;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output_);
    result.wait_status = wait_for(pid_);
    pid_ = -1;
    return result;
}

finished_program run_program_with(const std::filesystem::path& folder,
                                  const program_launch& launch) {
    return running_program(folder, launch).finish();
}

pause_point::pause_point(const std::string& at) : at_(at) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "hand_history_pause-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    handshake_ = pattern;
    // The program may run as another user.
    std::filesystem::permissions(handshake_, std::filesystem::perms::all);
}

pause_point::~pause_point() {
    resume();
    std::error_code ignored;
    std::filesystem::remove_all(handshake_, ignored);
}

void pause_point::add_to(program_launch& launch) const {
    launch.inject_faults = true;
    launch.environment.push_back("HAND_HISTORY_FAULT_PAUSE=" + at_);
    launch.environment.push_back("HAND_HISTORY_FAULT_HANDSHAKE=" + handshake_.string());
}

bool pause_point::wait_until_reached() const {
    return wait_until_reached_by(-1);
}

bool pause_point::wait_until_reached_by(pid_t program) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const auto ended = [program] {
        siginfo_t ending{};
        // WNOWAIT leaves the program to whoever waits for it.
        return program > 0 &&
               ::waitid(P_PID, static_cast<id_t>(program), &ending, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               ending.si_pid == program;
    };
    while (!std::filesystem::exists(handshake_ / "paused")) {
        if (std::chrono::steady_clock::now() > deadline || ended()) {
            return std::filesystem::exists(handshake_ / "paused");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void pause_point::resume() const {
    const int resume =
        ::open((handshake_ / "resume").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (resume >= 0) {
        ::close(resume);
    }
}

struct stat status_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
    return status;
}

std::string access_control_list(const std::vector<std::pair<uid_t, unsigned>>& users,
                                unsigned owner_rights, unsigned group_rights,
                                unsigned other_rights) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, std::size_t size) {
        for (std::size_t byte = 0; byte < size; ++byte) {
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
        entry(0x10, 06, no_id);  // mask
    }
    entry(0x20, other_rights, no_id);
    return bytes;
}

mounted_file_system::mounted_file_system(kind what, const std::filesystem::path& where,
                                         const std::string& tmpfs_size)
    : kind_(what), where_(where), source_(where.string() + "-source") {
    std::filesystem::create_directories(where_);
    if (what == kind::tmpfs) {
        mounted_ =
            ::mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + tmpfs_size).c_str()) == 0;
        return;
    }
    std::filesystem::create_directories(source_);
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

mounted_file_system::~mounted_file_system() {
    if (mounted_) {
        ::umount2(where_.c_str(), MNT_DETACH);
    }
}

}  // namespace test_support
