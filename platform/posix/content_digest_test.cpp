/*
 * Checks that a digest does not depend on how its input is cut, for lengths 0 to 299. The helper
 * feeds random pieces from one seeded generator, and the test compares repeated digests, then
 * those of near copies.
 */
#include "platform/posix/content_digest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace platform::posix {
namespace {

std::uint64_t digest_of(std::string_view bytes, std::mt19937& random) {
    content_digest digest;
    while (!bytes.empty()) {
        // A piece may be empty or up to 100 bytes long, so one add may change nothing or complete
        // several 32-byte stripes.
        const std::size_t piece = std::uniform_int_distribution<std::size_t>(
            0, std::min<std::size_t>(bytes.size(), 100))(random);
        digest.add(bytes.substr(0, piece));
        bytes.remove_prefix(piece);
    }
    return digest.value();
}

TEST(content_digest, is_the_same_however_the_bytes_are_cut_and_tells_any_change) {
    std::mt19937 random(20261215);
    std::string bytes;
    for (int size = 0; size < 300; ++size) {
        const std::uint64_t whole = digest_of(bytes, random);
        for (int cut = 0; cut < 5; ++cut) {
            ASSERT_EQ(digest_of(bytes, random), whole) << size;
        }
        // One byte changed, one more, one fewer: each another digest.
        if (!bytes.empty()) {
            std::string changed = bytes;
            // The string holds exactly `size` bytes here, so the index is in range: 0 for size 1.
            changed[static_cast<std::size_t>(size) / 2] ^= 1;
            EXPECT_NE(digest_of(changed, random), whole) << size;
            EXPECT_NE(digest_of(bytes.substr(0, bytes.size() - 1), random), whole) << size;
        }
        EXPECT_NE(digest_of(bytes + '\0', random), whole) << size;
        bytes += static_cast<char>('a' + size % 26);
    }
}

}  // namespace
}  // namespace platform::posix
