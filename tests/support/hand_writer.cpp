// A stand-in for a poker client writing today's hand history: it opens the
// file once, sharing reading, writing and deletion as such clients do, keeps
// it open, and appends numbered hands to it one by one.
// Usage: hand_writer FILE HANDS PAUSE_MILLISECONDS
// Writes "open" and a line end to standard output once the file is open.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: hand_writer FILE HANDS PAUSE_MILLISECONDS\n");
        return 2;
    }
    const int hands = _wtoi(argv[2]);
    const DWORD pause = static_cast<DWORD>(_wtoi(argv[3]));
    const HANDLE file = CreateFileW(argv[1], FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    for (int hand = 0; hand < hands; ++hand) {
        Sleep(pause);
        const std::string text =
            "Client Hand #" + std::to_string(hand) +
            ": Hold'em No Limit\r\nHero: folds\r\nTotal pot $1 | Rake $0\r\n\r\n";
        DWORD written = 0;
        if (WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0 ||
            written != text.size()) {
            std::fprintf(stderr, "cannot write hand %d: error %lu\n", hand, GetLastError());
            return 1;
        }
    }
    CloseHandle(file);
    return 0;
}
