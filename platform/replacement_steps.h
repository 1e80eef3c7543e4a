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

// What a phase of a replacement decided: go on with the next phase, or end
// the replacement here with an outcome (`return replace_outcome::changed;`).
class verdict {
  public:
    static constexpr verdict go_on() { return verdict(); }
    constexpr verdict(replace_outcome ending) : ends_(true), ending_(ending) {}  // NOLINT

    constexpr bool goes_on() const { return !ends_; }
    // Only where it does not go on.
    constexpr replace_outcome outcome() const { return ending_; }

  private:
    constexpr verdict() = default;

    bool ends_ = false;
    replace_outcome ending_ = replace_outcome::replaced;
};

// Where a name leads, as both sides' locate_file say it.
enum class location_problem {
    none,            // to a regular file
    missing,         // nowhere, or somewhere that cannot be looked at
    not_regular,     // to a folder, a device, a pipe or the like
    untrusted_link,  // through a link that may not be followed (Linux)
};

constexpr verdict verdict_of(location_problem problem) {
    if (problem == location_problem::none) {
        return verdict::go_on();
    }
    return problem == location_problem::untrusted_link ? replace_outcome::untrusted_link
                                                       : replace_outcome::not_regular;
}

// What a replacement of one file starts from, on both sides: what the run
// carries, the name, and what was read of the file it leads to; and where
// the name leads, as the side's `locate_file` says.
template <typename side_location,
          side_location (*locate_file)(const run_state::of_system&, const std::filesystem::path&)>
class replacement_basis {
  public:
    replacement_basis(run_state& run, const std::filesystem::path& name_of_file,
                      const file_snapshot& as_read, std::string_view bytes_as_read)
        : run_(run.system()),
          name_of_file_(name_of_file),
          as_read_(as_read),
          bytes_as_read_(bytes_as_read) {}

  protected:
    location_problem locate() {
        location_ = locate_file(run_, name_of_file_);
        return location_.problem;
    }

    run_state::of_system& run_;
    const std::filesystem::path& name_of_file_;
    const file_snapshot& as_read_;
    std::string_view bytes_as_read_;
    side_location location_;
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

// What a hold means for the replacement.
constexpr verdict verdict_of(hold_state state) {
    switch (state) {
        case hold_state::held:
            return verdict::go_on();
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

// One file's replacement, in its phases, in the same order on both sides.
// Each side has a `side_state` of its own (what the phases learn, from a
// replacement_basis) and defines the phases for it:
// - refusal_before_writing: once the name leads to a regular file, opens it,
//   learns what it carries, and refuses what it may not replace, before
//   anything is made;
// - write_the_new_file: makes the new file, writes it, gives it what the old
//   one carries and flushes it;
// - refusal_at_the_last_checks: holds the old file against writers, and
//   refuses it where it is in use or no longer exactly as it was read; an
//   interruption up to here abandons the file;
// - swap: puts the new file in the old one's place, whatever interruption
//   comes meanwhile, and says how it ended.
template <typename side_state>
class replacement : public side_state {
  public:
    using side_state::side_state;

    replace_outcome in_phases(const content_producer& write_content) {
        verdict so_far = verdict_of(this->locate());
        if (so_far.goes_on()) {
            so_far = refusal_before_writing();
        }
        if (so_far.goes_on()) {
            so_far = write_the_new_file(write_content);
        }
        if (so_far.goes_on()) {
            so_far = refusal_at_the_last_checks();
        }
        if (so_far.goes_on() && interruption_requested()) {
            so_far = replace_outcome::interrupted;
        }
        return so_far.goes_on() ? swap() : so_far.outcome();
    }

  private:
    verdict refusal_before_writing();
    verdict write_the_new_file(const content_producer& write_content);
    verdict refusal_at_the_last_checks();
    replace_outcome swap();
};

// Writes the new file: `write_content` hands its pieces to the side's
// `new_file::write`, stopped by an interruption, then `new_file::finish`
// gives the file what the old one carries after its content and flushes it
// to disk.
template <typename side_new_file, typename side_carried_attributes>
[[nodiscard]] verdict write_new_file(side_new_file& file, const side_carried_attributes& carried,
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
