// An open system resource (a Linux file descriptor, a Windows handle) that is
// given back to the system when it goes: one implementation for both sides,
// each of which says in its traits what an invalid value is and how to close.
#pragma once

#include <utility>

namespace platform {

template <typename traits>
class owned {
  public:
    using value_type = typename traits::value_type;

    owned() = default;
    explicit owned(value_type value) : value_(value) {}
    owned(owned&& other) noexcept : value_(other.release()) {}
    owned& operator=(owned&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    owned(const owned&) = delete;
    owned& operator=(const owned&) = delete;
    ~owned() { reset(traits::invalid()); }

    value_type get() const { return value_; }
    bool valid() const { return traits::valid(value_); }
    // The value is the caller's from now on.
    value_type release() { return std::exchange(value_, traits::invalid()); }

  private:
    void reset(value_type value) {
        if (valid()) {
            traits::close(value_);
        }
        value_ = value;
    }

    value_type value_ = traits::invalid();
};

}  // namespace platform
