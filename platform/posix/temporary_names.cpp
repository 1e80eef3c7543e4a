/*
 * Makes and reads the names that a swap's files bear in a folder, and links, renames or removes
 * files under them. A name holds a prefix, sixteen random hex digits and, where a record is known,
 * six hex numbers on the old and the new file, so a later run learns from the name alone what the
 * file should be. The volume is not in the name: a record read back needs on_the_volume_of before
 * its identities are compared. Linking and renaming draw another name while one is taken; keeping
 * and removing first check the entry's identity.
 */
#include "platform/posix/temporary_names.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <tuple>
#include <vector>

#include "platform/files.h"
#include "platform/posix/locate_file.h"

namespace platform::posix {
namespace {

constexpr std::string_view prefix = ".hand_history_repair-";
constexpr std::string_view temporary_suffix = ".tmp";
// Not the temporary suffix, so meaning_of_temporary_name refuses a kept file and no later run
// takes it for a leftover.
constexpr std::string_view kept_suffix = ".kept";

// `digits` is a least width, filled with zeros: 0x2f gives "2f" for 1 and fourteen zeros before
// "2f" for 16. The buffer fits the sixteen digits of the largest value and the terminator, so
// `digits` must not exceed 16.
std::string hex(std::uint64_t value, int digits) {
    char text[17];
    std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string random_hex() {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        // No entropy yet (early at boot): unguessable enough for a name that
        // is never followed and never overwrites anything.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Sets apart two names drawn at the same clock reading.
        static std::uint64_t counter = 0;
        random = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
                 static_cast<std::uint64_t>(now.tv_sec) ^
                 (static_cast<std::uint64_t>(::getpid()) << 40) ^ ++counter;
    }
    return hex(random, 16);
}

// Whether this program may link a file by its descriptor alone.
bool may_link_descriptors() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective & CAP_TO_MASK(CAP_DAC_READ_SEARCH)) !=
           0;
}

// On failure errno is left for link_under_new_name, which draws another name only on EEXIST.
[[nodiscard]] bool link_descriptor(int descriptor, int folder, const std::string& name) {
    // The entry under /proc is itself a symbolic link: without AT_SYMLINK_FOLLOW the call would
    // try to link that one, not the open file.
    if (::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(descriptor)).c_str(), folder,
                 name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != ENOENT || !may_link_descriptors()) {
        return false;
    }
    return ::linkat(descriptor, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

// An old file with number 0x1a and size 0x200 adds "-1a-200-" and its sixteen digest digits, then
// the new file follows likewise. The parser counts on this order. At the longest a name has 21 +
// 16 + 6 * 17 + 4 = 143 characters, within the usual limit of 255.
std::string temporary_name_for(const swap_record& record) {
    std::string name = std::string(prefix) + random_hex();
    for (const file_record& file : {record.old_one, record.new_one}) {
        for (const std::string& number :
             {hex(file.identity.number, 1), hex(file.size, 1), hex(file.digest, 16)}) {
            name.append(1, '-').append(number);
        }
    }
    return name + std::string(temporary_suffix);
}

std::string name_while_written() {
    return std::string(prefix) + random_hex() + std::string(temporary_suffix);
}

// Nothing means that the name is not of the pattern; a meaning without a record means a name from
// name_while_written.
std::optional<temporary_name_meaning> meaning_of_temporary_name(const std::string& name) {
    std::string_view text = name;
    if (!text.starts_with(prefix) || !text.ends_with(temporary_suffix)) {
        return std::nullopt;
    }
    // The prefix ends in a dash and the suffix has none, so they cannot overlap in a short name
    // and this length cannot wrap below zero.
    text = text.substr(prefix.size(), text.size() - prefix.size() - temporary_suffix.size());
    // The random part, then nothing or six numbers, each after a dash.
    std::vector<std::uint64_t> numbers;
    // The first pass runs even on empty text, so that a name without its random part is refused.
    for (std::size_t part = 0; !text.empty() || part == 0; ++part) {
        const std::string_view digits = text.substr(0, text.find('-'));
        std::uint64_t value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // from_chars alone would take capital letters, which hex() never writes, and would stop
        // quietly at a foreign character.
        if (digits.empty() || digits.size() > 16 || error != std::errc() ||
            end != digits.data() + digits.size() ||
            digits.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
            (part == 0 && digits.size() != 16)) {
            return std::nullopt;
        }
        if (part > 0) {
            numbers.push_back(value);
        }
        text.remove_prefix(digits.size());
        if (!text.empty()) {
            text.remove_prefix(1);  // the dash
            // A dash at the end would otherwise finish the loop as if the name were whole.
            if (text.empty()) {
                return std::nullopt;
            }
        }
    }
    temporary_name_meaning meaning;
    if (numbers.empty()) {
        return meaning;
    }
    if (numbers.size() != 6) {
        return std::nullopt;
    }
    // Volume 0 only holds the place until on_the_volume_of sets the real one.
    meaning.record = swap_record{
        {{0, numbers[0]}, numbers[1], numbers[2]},
        {{0, numbers[3]}, numbers[4], numbers[5]},
    };
    return meaning;
}

swap_record on_the_volume_of(swap_record record, std::uint64_t volume) {
    record.old_one.identity.volume = record.new_one.identity.volume = volume;
    return record;
}

std::string kept_name() {
    return std::string(prefix) + random_hex() + std::string(kept_suffix);
}

// Asked once and remembered for the life of the process; either way of link_descriptor is enough.
bool unnamed_files_can_be_named() {
    static const bool possible = ::access("/proc/self/fd", X_OK) == 0 || may_link_descriptors();
    return possible;
}

// Linking never replaces an existing entry, so a name already taken costs one of sixteen tries and
// no file.
std::optional<std::string> link_under_new_name(int descriptor, int folder,
                                               const std::function<std::string()>& make_name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = make_name();
        if (link_descriptor(descriptor, folder, name)) {
            return name;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> rename_to_new_name(int folder, const std::string& from,
                                              const std::function<std::string()>& make_name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = make_name();
        // The flag makes the kernel refuse a taken name in the same step, with no gap between a
        // check and the rename.
        if (::renameat2(folder, from.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
            return name;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
            // No such rename here: the name is random, and new. (A rename
            // without flags, called as the one with them, so that the calls
            // of the swap keep their numbers on every file system.)
            return ::renameat2(folder, from.c_str(), folder, name.c_str(), 0) == 0
                       ? std::optional(std::move(name))
                       : std::nullopt;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// False where the entry is now another file or the rename failed; this call has then moved
// nothing.
bool keep_under_its_own_name(int folder, const std::string& temporary,
                             const file_identity& identity) {
    return entry_is(folder, temporary, identity) &&
           rename_to_new_name(folder, temporary, kept_name).has_value();
}

void remove_if_it_is(int folder, const std::string& leaf, const file_identity& identity) {
    if (entry_is(folder, leaf, identity)) {
        // Where it cannot be removed, a later run finds it by its name.
        std::ignore = ::unlinkat(folder, leaf.c_str(), 0);
    }
}

}  // namespace platform::posix

namespace platform {

// True with or without a record in the name, false for a kept name.
bool is_temporary_name(const std::filesystem::path& name) {
    return posix::meaning_of_temporary_name(name.native()).has_value();
}

}  // namespace platform
