// Moments in the repair of the first file of a run on Linux, named as the
// fault injection library names the calls there. The order of those calls is
// stated once, by posix_swap's the_calls_of_a_repair_come_in_the_order_its_
// moments_assume: should a change reorder them, that test fails first and
// shows the calls as they came, rather than a race test elsewhere failing in
// some other way.
#pragma once

#include "tests/support/promise_tables.h"

namespace repair_moments {

// The first piece of the new content is written; the new file is not
// finished.
inline constexpr const char* new_file_being_written = "after:write#1";
// The new file is written and has what the old one carries; not yet flushed.
inline constexpr const char* new_file_written = "before:fsync#1";
// The new file is flushed; the last checks begin: the lease on the new file,
// then on the old one, the comparison of the bytes, the look at the name.
// (Leases #1 and #2 are the try, before anything is made, whether the file
// system offers them.)
inline constexpr const char* before_the_last_checks = "before:fcntl(F_SETLEASE)#3";
// The last check is done (the name looked at, after the look at it for the
// read); the swap has not begun.
inline constexpr const char* after_the_last_check = "after:fstatat#2";
// The swap begins: the unnamed new file gets its temporary name.
inline constexpr const char* swap_begins = "before:linkat#1";
// The exchange of names, where the file system has it.
inline constexpr const char* exchange = "before:renameat2#1";
inline constexpr const char* after_the_exchange = "after:renameat2#1";
// After the exchange (or the rename), what changed on the old file meanwhile
// is carried: the first look at what the old file carries, then the look
// again that tells it did not change once more.
inline constexpr const char* carry_begins = "before:flistxattr#4";
inline constexpr const char* carrys_look_again = "before:flistxattr#5";
// The last look at the old file's lease, right before its last name goes:
// with an exchange of names, and without one (where the carry looks at it
// once more first).
inline constexpr const char* after_the_last_look_at_the_lease = "after:fcntl(F_GETLEASE)#1";
inline constexpr const char* after_the_last_look_at_the_lease_without_exchange =
    "after:fcntl(F_GETLEASE)#2";
// The old file's last name (with an exchange, its temporary one; without, its
// second one) is removed.
inline constexpr const char* old_files_name_goes = "before:unlinkat#1";
// A swap undone: the names exchanged back.
inline constexpr const char* undoing_the_exchange = "before:renameat2#2";
inline constexpr const char* after_undoing_the_exchange = "after:renameat2#2";
// Without unnamed files the first renameat2 gives the written file the name
// that records it; the exchange of names is the second.
inline constexpr const char* exchange_without_unnamed_files = "before:renameat2#2";
// The read of the first file, where /proc is not there to reach the located
// file through: its open by name.
inline constexpr const char* located_file_opened_for_the_read = "before:open#2";
// A next run's first lease: on the leftover it looks at, before it reads it.
inline constexpr const char* lease_on_a_leftover = "before:fcntl(F_SETLEASE)#1";
// Without an exchange, the rename of the new file over the name.
inline constexpr const char* rename_over_the_name = "before:renameat#1";
inline constexpr const char* after_the_rename = "after:renameat#1";
// The second file's last checks: each file tries a lease and gives it up,
// then takes two and gives them up.
inline constexpr const char* before_the_second_files_last_checks = "before:fcntl(F_SETLEASE)#9";

// A run of two files where the reads wait for the disk (emulated: the
// library's HAND_HISTORY_FAULT_NOT_CACHED) and the first has nothing to
// repair: the second is asked for ahead of its turn (its look, its open, the
// request; its descriptor still open), then its own read begins with the look
// at its name.
inline constexpr const char* second_file_asked_ahead = "after:posix_fadvise#1";
inline constexpr const char* second_files_own_read_begins = "before:fstatat#3";

// The stretches of a swap that the tables of docs/guarantees.md have a row
// for, each by the moment it begins with, on each way the swap goes: the
// swap matrix reads each of its cells from there.
inline constexpr const char* with_an_exchange_of_names = "Linux, with an exchange of names";
inline constexpr end_to_end::stretch stretches_with_an_exchange_of_names[] = {
    {"from the read to the last checks' look at the old file", "before:openat#2"},
    {"from that look to the new file's temporary name", "after:fstat#10"},
    {"from that name to the exchange", "after:linkat#1"},
    {"from the exchange to the removal of the old file's last name", "after:renameat2#1"},
    {"from that removal on", "after:unlinkat#1"},
};
inline constexpr const char* with_a_rename =
    "Linux, without an exchange of names or unnamed files (FUSE)";
inline constexpr end_to_end::stretch stretches_with_a_rename[] = {
    {"from the look at the name to the read's look at the file", "before:openat#2"},
    {"from that look to the new file's making", "after:fstat#2"},
    {"while the new file is written under its temporary name", "after:openat#5"},
    {"from the last checks' look at the old file to the swap", "after:fstat#12"},
    {"from the swap's start to the last look at the name", "after:renameat2#3"},
    {"between the last look at the name and the rename", "after:fstatat#3"},
    {"from the rename to the removal of the old file's second name", "after:renameat#1"},
    {"from that removal on", "after:unlinkat#1"},
};

}  // namespace repair_moments
