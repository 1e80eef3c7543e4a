// Comparing what a file holds now with the bytes that were read from it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// Whether a file, read from its start in pieces by `read_next(buffer, size)`
// (the count of bytes read, 0 at its end, nothing on failure), holds exactly
// `expected`: no byte different, none missing and none more.
template <typename piece_reader>
bool holds_exactly(std::string_view expected, const piece_reader& read_next) {
    std::vector<char> buffer(std::min<std::size_t>(expected.size() + 1, 1 << 20));
    std::size_t compared = 0;
    while (true) {
        const std::optional<std::size_t> got = read_next(buffer.data(), buffer.size());
        if (!got) {
            return false;
        }
        if (*got == 0) {
            return compared == expected.size();
        }
        if (*got > expected.size() - compared ||
            std::memcmp(buffer.data(), expected.data() + compared, *got) != 0) {
            return false;
        }
        compared += *got;
    }
}

}  // namespace platform
