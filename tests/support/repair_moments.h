// Moments in the repair of the first file of a run on Linux, named as the
// fault injection library names the calls there. The order of those calls is
// stated once, by posix_swap's the_calls_of_a_repair_come_in_the_order_its_
// moments_assume: should a change reorder them, that test fails first and
// shows the calls as they came, rather than a race test elsewhere failing in
// some other way.
#pragma once

namespace repair_moments {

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

}  // namespace repair_moments
