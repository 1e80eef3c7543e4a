#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace test_support {

std::filesystem::path program_path() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "hand_history_repair";
}

program_result run_program(const std::filesystem::path& folder, std::string_view input,
                           const std::vector<std::string>& arguments) {
    int input_pipe[2];
    int output_pipe[2];
    if (::pipe2(input_pipe, O_CLOEXEC) != 0 || ::pipe2(output_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const std::string program = program_path().string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input_pipe[0], STDIN_FILENO);
        ::dup2(output_pipe[1], STDOUT_FILENO);
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(input_pipe[0]);
    ::close(output_pipe[1]);
    std::string_view unwritten = input;
    while (!unwritten.empty()) {
        const ssize_t written = ::write(input_pipe[1], unwritten.data(), unwritten.size());
        if (written <= 0) {
            break;
        }
        unwritten.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(input_pipe[1]);
    program_result result;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(output_pipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

temporary_folder::temporary_folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "hand_history_test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    path_ = pattern;
}

temporary_folder::~temporary_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void set_read_only(const std::filesystem::path& file, bool read_only) {
    ::chmod(file.c_str(), read_only ? 0444 : 0644);
}

}  // namespace test_support
