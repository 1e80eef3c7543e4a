// The console on Windows: a console gets UTF-16 text and the console's own
// colour attributes; a pipe or a file gets the bytes as they are.

#include <windows.h>

#include <string>
#include <tuple>

#include "platform/console.h"
#include "platform/console_text.h"
#include "platform/gathered_output.h"
#include "platform/interruptions.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

// Whether standard output is a console is settled once, in the constructor, and print_status and
// show_prompt_and_wait_for_enter choose their path by it. write_to_console writes at once, while
// add and add_status_line hand their text to gathered_, which passes bytes on through its
// callback.
class console_output {
  public:
    console_output() : output_(GetStdHandle(STD_OUTPUT_HANDLE)) {
        // GetConsoleMode fails on a pipe or a file, so its success is the test for a console; the
        // mode itself is not used.
        DWORD mode = 0;
        console_ = usable() && GetConsoleMode(output_, &mode) != 0;
    }
    bool console() const { return console_; }
    HANDLE handle() const { return output_; }

    // On a console: the text as UTF-16, whatever the console's code page.
    void write_to_console(std::string_view text) {
        const std::wstring wide = windows::wide_from_utf8(text);
        std::wstring_view unwritten = wide;
        // A call may take less than it was offered, so the loop goes on from what was written:
        // 20000 units go as 8192, 8192 and 3616 when each call takes its whole piece.
        while (!unwritten.empty()) {
            DWORD written = 0;
            const auto piece = static_cast<DWORD>(std::min<std::size_t>(unwritten.size(), 8192));
            // Success with nothing written ends the loop too, as it would otherwise never finish.
            if (WriteConsoleW(output_, unwritten.data(), piece, &written, nullptr) == 0 ||
                written == 0) {
                return;
            }
            unwritten.remove_prefix(written);
        }
    }

    void add(std::string_view text) { gathered_.add(text); }
    void add_status_line(std::string_view text, status_delivery delivery) {
        gathered_.add_status_line(text, delivery);
    }
    void flush() { gathered_.flush(); }

  private:
    bool usable() const { return output_ != nullptr && output_ != INVALID_HANDLE_VALUE; }

    HANDLE output_;
    bool console_ = false;
    // The callback captures this, so the object must stay at one address, as the static instance
    // in output() does.
    gathered_output gathered_{[this](std::string_view bytes) {
        if (usable()) {
            // Output that cannot be written has nowhere else to go.
            std::ignore = windows::write_all(output_, bytes);
        }
    }};
};

console_output& output() {
    static console_output instance;
    return instance;
}

}  // namespace

std::string display_name(const std::filesystem::path& name_of_file) {
    return windows::utf8_from_wide(name_of_file.native());
}

void print_status(status_colours colours, std::string_view text, status_delivery delivery) {
    console_output& out = output();
    if (!out.console()) {
        out.add_status_line(text, delivery);
        return;
    }
    // The attributes read here are the ones put back after the text. Where they cannot be read, no
    // colour is set, since it could not be undone.
    CONSOLE_SCREEN_BUFFER_INFO information{};
    const bool coloured = GetConsoleScreenBufferInfo(out.handle(), &information) != 0;
    if (coloured) {
        const WORD background =
            colours == status_colours::white_on_green ? BACKGROUND_GREEN : BACKGROUND_RED;
        SetConsoleTextAttribute(out.handle(), FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE |
                                                  FOREGROUND_INTENSITY | background);
    }
    out.write_to_console(shown_on_console(text));
    if (coloured) {
        SetConsoleTextAttribute(out.handle(), information.wAttributes);
    }
    // The line ends after the old colours are back, so that a scrolling console does not fill the
    // new line with the status background.
    out.write_to_console("\n");
}

void show_prompt_and_wait_for_enter(std::string_view prompt) {
    console_output& out = output();
    // With an interruption pending the prompt is dropped, but gathered output is still flushed
    // before the program ends below.
    if (interruption_requested()) {
        prompt = {};
    }
    if (out.console()) {
        out.write_to_console(prompt);
    } else {
        out.add(prompt);
        out.flush();
    }
    // This must follow the output above: from here on an interruption ends the process without
    // writing anything more.
    end_at_once_on_interruption();
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) != 0) {
        // A console: one line, as typed.
        wchar_t typed[256];
        DWORD got = 0;
        // A line longer than 256 units arrives in several reads, so reading goes on until a piece
        // holds a line end.
        while (ReadConsoleW(input, typed, 256, &got, nullptr) != 0 && got > 0) {
            const std::wstring_view line(typed, got);
            if (line.find(L'\n') != std::wstring_view::npos ||
                line.find(L'\r') != std::wstring_view::npos) {
                return;
            }
        }
        // Ctrl+C aborts the read; the program ends as interrupted, whichever
        // of this thread and the event's own gets there first.
        if (interruption_requested() || GetLastError() == ERROR_OPERATION_ABORTED) {
            ExitProcess(STATUS_CONTROL_C_EXIT);
        }
        return;
    }
    char byte = 0;
    DWORD got = 0;
    // Reading single bytes leaves whatever follows the newline unread. End of input or a failed
    // read ends the wait as well.
    while (ReadFile(input, &byte, 1, &got, nullptr) != 0 && got == 1 && byte != '\n') {
    }
}

}  // namespace platform
