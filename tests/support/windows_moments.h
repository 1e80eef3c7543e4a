// Moments in a repair by the Windows program, each named once: the calls at
// which the tests hold the program (through the call stopper, see
// held_program_windows.h), found in the calls of a plain run rather than
// counted, so that a call the program makes one day moves none of them. A
// test that does not find one fails, and shows the calls as they came.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/held_program_windows.h"

namespace windows_moments {

using test_support::program_call;
using calls_of_a_run = std::vector<program_call>;

// The first write of the new file's content.
inline std::optional<program_call> new_files_first_write(const calls_of_a_run& calls) {
    const auto created =
        std::find_if(calls.begin(), calls.end(), test_support::creates_the_new_file);
    const auto written = std::find_if(
        created, calls.end(), [](const program_call& call) { return call.key == "WriteFile"; });
    return written == calls.end() ? std::nullopt : std::optional(*written);
}

// The first rename of a run: on both paths, the try whether the volume
// renames with POSIX semantics, made on the new file once the last checks
// are done.
inline std::optional<program_call> first_rename(const calls_of_a_run& calls) {
    const auto rename = std::find_if(calls.begin(), calls.end(), test_support::is_rename);
    return rename == calls.end() ? std::nullopt : std::optional(*rename);
}

// The rename that replaces the file of a run of one file: its last rename.
inline std::optional<program_call> replacing_rename(const calls_of_a_run& calls) {
    const auto rename = std::find_if(calls.rbegin(), calls.rend(), test_support::is_rename);
    return rename == calls.rend() ? std::nullopt : std::optional(*rename);
}

// The open before that rename: on the POSIX path the hold taken for the
// rename, which shares deletion.
inline std::optional<program_call> last_open_before_the_rename(const calls_of_a_run& calls) {
    const auto rename = std::find_if(calls.rbegin(), calls.rend(), test_support::is_rename);
    const auto open = std::find_if(
        rename, calls.rend(), [](const program_call& call) { return call.key == "CreateFileW"; });
    return open == calls.rend() ? std::nullopt : std::optional(*open);
}

// In a run of several files on a volume that renames with POSIX semantics,
// the first file's rename that replaces it: the second such rename, after
// the try, which the first file makes for the volume.
inline std::optional<program_call> first_files_replacing_rename(const calls_of_a_run& calls) {
    std::size_t seen = 0;
    for (const program_call& call : calls) {
        if (call.key == "SetFileInformationByHandle:FileRenameInfoEx" && ++seen == 2) {
            return call;
        }
    }
    return std::nullopt;
}

// Where a repair's calls set the swap matrix's kinds of moment, by their
// place in the calls of a plain run of one file.
struct landmarks {
    std::size_t flush;  // of the new file
    std::size_t first_hold;
    // The instant begins right after this call: the last open of a name
    // before the rename, or a later closing of a handle opened before that,
    // so that no look that comes before a let-go counts as the last one.
    std::size_t instant_begins;
    std::size_t rename;  // the last, which replaces the file
    std::size_t new_file_closed;
};

// The landmarks, or nothing, with a message that says which is missing.
inline std::optional<landmarks> landmarks_of(const calls_of_a_run& calls, std::string& missing) {
    const auto index_of = [&](auto call) { return static_cast<std::size_t>(call - calls.begin()); };
    const auto is_open = [](const program_call& call) { return call.key == "CreateFileW"; };
    const auto creation =
        std::find_if(calls.begin(), calls.end(), test_support::creates_the_new_file);
    const auto flush = std::find_if(creation, calls.end(), [](const program_call& call) {
        return call.key == "FlushFileBuffers";
    });
    const auto first_hold = std::find_if(flush, calls.end(), is_open);
    const auto last_rename = std::find_if(calls.rbegin(), calls.rend(), test_support::is_rename);
    if (first_hold == calls.end() || last_rename == calls.rend() ||
        index_of(last_rename.base() - 1) < index_of(first_hold)) {
        missing = "no new file created, flushed, held and renamed in this order";
        return std::nullopt;
    }
    const auto rename = last_rename.base() - 1;
    const auto last_open =
        std::find_if(std::make_reverse_iterator(rename), calls.rend(), is_open).base() - 1;
    const auto closed = std::find_if(rename, calls.end(), [&](const program_call& call) {
        return call.key == "CloseHandle" && call.closes == creation->number;
    });
    if (closed == calls.end()) {
        missing = "the new file is never closed after the rename";
        return std::nullopt;
    }
    auto instant_begins = last_open;
    for (auto call = last_open; call != rename; ++call) {
        if (call->key == "CloseHandle" && call->closes != 0 && call->closes < last_open->number) {
            instant_begins = call;
        }
    }
    return landmarks{index_of(flush), index_of(first_hold), index_of(instant_begins),
                     index_of(rename), index_of(closed)};
}

}  // namespace windows_moments
