// Starts COUNT processes that each hold DESCRIPTORS descriptors of FILE open
// and wait, as the other programs of a busy machine do; prints "ready" once
// all of them are there, and ends them all when its standard input ends.
// Usage: idle_processes COUNT DESCRIPTORS FILE

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: idle_processes COUNT DESCRIPTORS FILE\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const int descriptors = std::atoi(argv[2]);
    const char* file = argv[3];
    int ready[2];
    if (::pipe(ready) != 0) {
        return 1;
    }
    std::vector<pid_t> children;
    for (int started = 0; started < count; ++started) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            for (int opened = 0; opened < descriptors; ++opened) {
                if (::open(file, O_RDONLY) < 0) {
                    ::_exit(1);
                }
            }
            ::close(ready[1]);
            ::pause();
            ::_exit(0);
        }
        if (child < 0) {
            std::perror("fork");
            break;
        }
        children.push_back(child);
    }
    ::close(ready[1]);
    // Every child closes its end of the pipe once its descriptors are open.
    char nothing = 0;
    while (::read(ready[0], &nothing, 1) > 0) {
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (::read(STDIN_FILENO, &nothing, 1) > 0) {
    }
    for (const pid_t child : children) {
        ::kill(child, SIGKILL);
    }
    for (const pid_t child : children) {
        ::waitpid(child, nullptr, 0);
    }
    return children.size() == static_cast<std::size_t>(count) ? 0 : 1;
}
