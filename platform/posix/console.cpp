// The console on Linux: a terminal gets colour as ANSI sequences; a pipe or a
// file gets the bytes as they are.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <tuple>

#include "platform/console.h"
#include "platform/console_text.h"
#include "platform/gathered_output.h"
#include "platform/interruptions.h"
#include "platform/posix/file_descriptor.h"

namespace platform {
namespace {

class console_output {
  public:
    console_output() : terminal_(::isatty(STDOUT_FILENO) == 1) {
        // Output that nobody reads any more (a pipe closed early) must not end
        // the run: the remaining files still get repaired.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void add(std::string_view text) { gathered_.add(text); }
    void add_status_line(std::string_view text, status_delivery delivery) {
        gathered_.add_status_line(text, delivery);
    }
    void flush() { gathered_.flush(); }
    bool terminal() const { return terminal_; }

  private:
    bool terminal_;
    gathered_output gathered_{
        // Output that cannot be written (closed, a full disk) has nowhere else to go.
        [](std::string_view bytes) { std::ignore = posix::write_all(STDOUT_FILENO, bytes); }};
};

console_output& output() {
    static console_output instance;
    return instance;
}

}  // namespace

std::string display_name(const std::filesystem::path& name_of_file) {
    return name_of_file.native();
}

void print_status(status_colours colours, std::string_view text, status_delivery delivery) {
    console_output& out = output();
    if (!out.terminal()) {
        out.add_status_line(text, delivery);
        return;
    }
    // Bright white on green or red; reset before the line end so that nothing
    // else takes the colour.
    out.add(colours == status_colours::white_on_green ? "\x1b[97;42m" : "\x1b[97;41m");
    out.add(shown_on_console(text));
    out.add("\x1b[0m\n");
    out.flush();
}

void show_prompt_and_wait_for_enter(std::string_view prompt) {
    console_output& out = output();
    if (!interruption_requested()) {
        out.add(prompt);
    }
    out.flush();
    end_at_once_on_interruption();
    char byte = 0;
    while (true) {
        const ssize_t got =
            posix::retried_on_interruption([&] { return ::read(STDIN_FILENO, &byte, 1); });
        if (got <= 0 || byte == '\n') {
            return;
        }
    }
}

}  // namespace platform
