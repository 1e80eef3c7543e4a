// What both sides' read_whole_file share: a file read in pieces of one size,
// each searched for what the reader seeks as it arrives, and held whole only
// where that stands in it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/interruptions.h"

namespace platform {

// The size of a piece: small enough that a piece just read is still in the
// core's cache when it is searched, large enough that a file of hand histories
// takes one read. A file of at most this size is read in one piece, which is
// then the whole file.
inline constexpr std::size_t reading_piece_size = 256 * 1024;

// Reads `wanted` bytes into `into` with `read_next` (see read_in_pieces);
// false where a read failed or the file ended first.
template <typename piece_reader>
[[nodiscard]] bool read_exactly_into(char* into, std::size_t wanted,
                                     const piece_reader& read_next) {
    for (std::size_t read_so_far = 0; read_so_far < wanted;) {
        const std::optional<std::size_t> got = read_next(into + read_so_far, wanted - read_so_far);
        if (!got || *got == 0) {
            return false;
        }
        read_so_far += *got;
    }
    return true;
}

// Reads `size` bytes (the size that the file had when it was looked at) of an
// open file with `read_next(into, size)` (the count of bytes read, 0 at the
// end, nothing on failure) into `buffer`, where `seek(offset)` (false on
// failure) puts the file at `offset`. Gives the whole file where `sought`
// stands in it, only that it was read to its end and `sought` is not in it
// otherwise, and nothing where a read failed or the file ended early, or an
// interruption came while a large file was searched.
// A file larger than one piece is searched in pieces in the first
// `reading_piece_size` bytes of the buffer: its last piece first (the last
// hands of a file are where its last cash-out most often stands), then from
// its start, each piece after the last `sought.length - 1` bytes of the one
// before, so that one cut across two pieces is found. Where it stands, the
// file is read from its start, whole: only then is more of the buffer than
// one piece written to.
template <typename piece_reader, typename seeker>
[[nodiscard]] std::optional<file_as_read> read_in_pieces(
    std::size_t size, const file_snapshot& snapshot, byte_buffer& buffer,
    const sought_in_reading& sought, const piece_reader& read_next, const seeker& seek) {
    const auto read_exactly = [&](char* into, std::size_t wanted) {
        return read_exactly_into(into, wanted, read_next);
    };
    // Where a piece showed what is sought, the whole file is what the
    // reader judges, as it was read then.
    const auto whole = [&](bool searched) -> std::optional<file_as_read> {
        char* const bytes = buffer.room_for(size);
        if (!read_exactly(bytes, size)) {
            return std::nullopt;
        }
        if (!searched && !sought.found_in({bytes, size})) {
            return file_as_read{{}, snapshot, false};
        }
        return file_as_read{{bytes, size}, snapshot, true};
    };
    if (size <= reading_piece_size) {
        return whole(false);
    }
    // Room for the whole file is taken at once, but only its first piece is
    // written to unless the file is held whole: the system gives a process
    // memory only for the pages it writes to, and holding the file whole
    // then takes no room beside the piece.
    const std::size_t overlap = sought.length > 0 ? sought.length - 1 : 0;
    char* const window = buffer.room_for(std::max(size, reading_piece_size + overlap));
    const auto whole_from_the_start = [&]() -> std::optional<file_as_read> {
        if (!seek(0)) {
            return std::nullopt;
        }
        return whole(true);
    };
    if (!seek(size - reading_piece_size) || !read_exactly(window, reading_piece_size)) {
        return std::nullopt;
    }
    if (sought.found_in({window, reading_piece_size})) {
        return whole_from_the_start();
    }
    if (!seek(0)) {
        return std::nullopt;
    }
    std::size_t kept = 0;
    for (std::size_t read_so_far = 0; read_so_far < size;) {
        const std::size_t piece = std::min(reading_piece_size, size - read_so_far);
        // A large file is abandoned between two pieces when an interruption
        // comes, rather than read to its end first.
        if (interruption_requested() || !read_exactly(window + kept, piece)) {
            return std::nullopt;
        }
        const std::size_t filled = kept + piece;
        if (sought.found_in({window, filled})) {
            return whole_from_the_start();
        }
        kept = std::min(overlap, filled);
        std::memmove(window, window + filled - kept, kept);
        read_so_far += piece;
    }
    return file_as_read{{}, snapshot, false};
}

}  // namespace platform
