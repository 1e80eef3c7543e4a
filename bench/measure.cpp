// Runs a command with empty standard input and its output thrown away, and
// prints its wall-clock seconds, peak resident memory in kilobytes and minor
// page faults (pages the system had to map, most of them zeroed, for it).
// Usage: measure [-C FOLDER] COMMAND [ARGUMENTS...]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    int first = 1;
    const char* folder = nullptr;
    if (argc > 2 && std::string(argv[1]) == "-C") {
        folder = argv[2];
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: measure [-C FOLDER] COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int nothing = ::open("/dev/null", O_RDWR);
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(nothing, STDOUT_FILENO);
        if (folder != nullptr && ::chdir(folder) != 0) {
            ::_exit(126);
        }
        ::execvp(argv[first], argv + first);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %ld %ld\n", seconds, usage.ru_maxrss, usage.ru_minflt);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
