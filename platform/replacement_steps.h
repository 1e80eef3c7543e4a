// What both sides' replace_file share: its phases and their order, the words
// in which their units report how a step went and what each means for the
// file, writing the new content, and comparing what the old file holds now
// with the bytes that were read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/interruptions.h"

namespace platform {

// How a phase of a replacement ended it, where it did: with this outcome
// (`return replace_outcome::changed;`); where it did not, the next phase
// follows (`return the_next_phase;`).
using phase_end = std::optional<replace_outcome>;
inline constexpr phase_end the_next_phase = std::nullopt;

// One file's replacement through its phases, in the same order on both
// sides. Each side has a plain class of its own, made with what the run
// carries, the name, and what was read of the file, whose phases are:
// - locate(): where the name leads, without opening it; a regular file goes on;
// - refusal_before_writing(): opens that very file, learns what it carries,
//   and refuses what it may not replace, before anything is made;
// - write_the_new_file(write_content): makes the new file, writes it, gives
//   it what the old one carries and flushes it;
// - refusal_at_the_last_checks(): holds the old file against writers, and
//   refuses it where it is in use or no longer exactly as it was read; an
//   interruption up to here abandons the file;
// - swap(): puts the new file in the old one's place, whatever interruption
//   comes meanwhile, and says how it ended.
template <typename side_replacement>
[[nodiscard]] replace_outcome replace_in_phases(side_replacement& replacement,
                                                const content_producer& write_content) {
    phase_end ended = replacement.locate();
    if (!ended) {
        ended = replacement.refusal_before_writing();
    }
    if (!ended) {
        ended = replacement.write_the_new_file(write_content);
    }
    if (!ended) {
        ended = replacement.refusal_at_the_last_checks();
    }
    if (!ended && interruption_requested()) {
        ended = replace_outcome::interrupted;
    }
    return ended ? *ended : replacement.swap();
}

// Where a name leads, as both sides' locate_file say it.
enum class location_problem {
    none,            // to a regular file
    missing,         // nowhere, or somewhere that cannot be looked at
    not_regular,     // to a folder, a device, a pipe or the like
    untrusted_link,  // through a link that may not be followed (Linux)
};

// How taking a hold on a file against writers went, on both sides (see each
// side's hold.h).
enum class hold_state {
    held,
    in_use,       // another program has the file open (for writing, on Windows)
    not_offered,  // the file system has no such hold (Linux: no leases)
    refused,      // the system would not let this program hold it
    gone,         // the name no longer leads to a file (Windows, which holds by name)
};

// Where a location ends the replacement: anywhere but at a regular file.
constexpr phase_end end_at(location_problem problem) {
    switch (problem) {
        case location_problem::none:
            return the_next_phase;
        case location_problem::untrusted_link:
            return replace_outcome::untrusted_link;
        case location_problem::missing:
        case location_problem::not_regular:
            break;
    }
    return replace_outcome::not_regular;
}

// Where a hold ends the replacement: wherever the file is not held.
constexpr phase_end end_at(hold_state state) {
    switch (state) {
        case hold_state::held:
            return the_next_phase;
        case hold_state::in_use:
            return replace_outcome::in_use;
        case hold_state::gone:
            return replace_outcome::not_regular;
        case hold_state::not_offered:
            return replace_outcome::no_leases;
        case hold_state::refused:
            break;
    }
    return replace_outcome::hold_refused;
}

// Writes the new file: `write_content` hands its pieces to the side's
// `new_file::write`, stopped by an interruption, then `new_file::finish`
// gives the file what the old one carries after its content and flushes it
// to disk.
template <typename side_new_file, typename side_carried_attributes>
[[nodiscard]] phase_end write_the_content(side_new_file& file,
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
[[nodiscard]] bool holds_exactly(std::string_view expected, const piece_reader& read_next) {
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
