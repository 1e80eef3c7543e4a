// Comparing what a file holds now with the bytes that were read from it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace platform {

// Whether a file, read from its start in pieces by `read_next(buffer, size)`
// (the count of bytes read, 0 at its end, nothing on failure), holds exactly
// `expected`: no byte different, none missing and none more.
template <typename piece_reader>
bool holds_exactly(std::string_view expected, const piece_reader& read_next) {
    // On the stack: no fresh memory for each file compared.
    char buffer[64 * 1024];
    std::size_t compared = 0;
    while (true) {
        const std::optional<std::size_t> got = read_next(buffer, sizeof buffer);
        if (!got) {
            return false;
        }
        if (*got == 0) {
            return compared == expected.size();
        }
        if (*got > expected.size() - compared ||
            std::memcmp(buffer, expected.data() + compared, *got) != 0) {
            return false;
        }
        compared += *got;
    }
}

}  // namespace platform
