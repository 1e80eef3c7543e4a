// Output gathered into larger writes, on both sides: the bytes of a status
// line that is not for a console wait here until a piece is full or until
// they are asked out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace platform {

class gathered_output {
  public:
    explicit gathered_output(std::function<void(std::string_view)> write)
        : write_(std::move(write)) {}
    gathered_output(const gathered_output&) = delete;
    gathered_output& operator=(const gathered_output&) = delete;
    ~gathered_output() { flush(); }

    void add(std::string_view text) {
        pending_.append(text);
        if (pending_.size() >= 64 * 1024) {
            flush();
        }
    }
    // A status line that is not for a console: its bytes and a line feed,
    // out at once where `delivery` says so.
    void add_status_line(std::string_view text, status_delivery delivery) {
        add(text);
        add("\n");
        if (delivery == status_delivery::at_once) {
            flush();
        }
    }
    void flush() {
        if (!pending_.empty()) {
            write_(pending_);
        }
        pending_.clear();
    }

  private:
    std::function<void(std::string_view)> write_;
    std::string pending_;
};

}  // namespace platform
