// Steps of a replacement that both sides take alike: writing the new content,
// and comparing what the old file holds now with the bytes that were read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/interruptions.h"

namespace platform {

// Writes the new file: `write_content` hands its pieces to the side's
// `new_file::write`, stopped by an interruption, then `new_file::finish`
// gives the file what the old one carries (`carried`) and flushes it to disk.
// Nothing when all of it was done; otherwise why not.
template <typename side_new_file, typename side_carried_attributes>
std::optional<replace_outcome> write_new_file(side_new_file& file,
                                              const side_carried_attributes& carried,
                                              const content_producer& write_content) {
    const chunk_sink sink = [&](std::string_view piece) {
        return !interruption_requested() && file.write(piece);
    };
    if (!write_content(sink)) {
        return interruption_requested() ? replace_outcome::interrupted
                                        : replace_outcome::cannot_write;
    }
    return file.finish(carried);
}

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
