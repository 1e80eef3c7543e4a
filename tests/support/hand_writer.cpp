// A stand-in for a poker client writing today's hand history: it opens the
// file once, sharing reading, writing and deletion as such clients do, keeps
// it open, and appends a numbered hand to it every PAUSE_MILLISECONDS until
// its standard input has a line or ends.
// Usage: hand_writer FILE PAUSE_MILLISECONDS
// Writes "open" and a line end to standard output once the file is open, and
// "wrote N" and a line end once it has stopped and closed the file.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/windows/handle.h"

namespace {

// Whether the test has said to stop: a line on standard input, or its end.
bool told_to_stop(HANDLE input) {
    DWORD waiting = 0;
    return PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr) == 0 || waiting > 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hand_writer FILE PAUSE_MILLISECONDS\n");
        return 2;
    }
    const DWORD pause = static_cast<DWORD>(_wtoi(argv[2]));
    platform::windows::handle file(CreateFileW(argv[1], FILE_APPEND_DATA,
                                               platform::windows::share_everything, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);  // the system's
    int hands = 0;
    while (!told_to_stop(input)) {
        Sleep(pause);
        const std::string text =
            "Client Hand #" + std::to_string(hands) +
            ": Hold'em No Limit\r\nHero: folds\r\nTotal pot $1 | Rake $0\r\n\r\n";
        if (!platform::windows::write_all(file.get(), text)) {
            std::fprintf(stderr, "cannot write hand %d: error %lu\n", hands, GetLastError());
            return 1;
        }
        ++hands;
    }
    if (CloseHandle(file.release()) == 0) {
        std::fprintf(stderr, "cannot close the file: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("wrote %d\n", hands);
    return 0;
}
