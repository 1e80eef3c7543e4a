// A 64-bit digest of a file's bytes, taken in pieces of any size: the same
// bytes give the same digest however they are cut. It tells the program's own
// leftovers from files that another program wrote into (see
// temporary_names.h); it is no defence against somebody who crafts bytes to
// match it, who could as well have removed the file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::posix {

class content_digest {
  public:
    void add(std::string_view bytes) {
        total_ += bytes.size();
        if (pending_size_ > 0) {
            const std::size_t taken = std::min(bytes.size(), sizeof pending_ - pending_size_);
            std::memcpy(pending_ + pending_size_, bytes.data(), taken);
            pending_size_ += taken;
            bytes.remove_prefix(taken);
            if (pending_size_ < sizeof pending_) {
                return;
            }
            add_stripe(pending_);
            pending_size_ = 0;
        }
        while (bytes.size() >= sizeof pending_) {
            add_stripe(bytes.data());
            bytes.remove_prefix(sizeof pending_);
        }
        std::memcpy(pending_, bytes.data(), bytes.size());
        pending_size_ = bytes.size();
    }

    std::uint64_t value() const {
        std::uint64_t result = total_ * prime_5;
        for (const std::uint64_t lane : lanes_) {
            result = (result ^ mixed(0, lane)) * prime_1 + prime_4;
        }
        std::size_t at = 0;
        for (; at + 8 <= pending_size_; at += 8) {
            result = rotated(result ^ mixed(0, word_at(pending_ + at)), 27) * prime_1 + prime_4;
        }
        for (; at < pending_size_; ++at) {
            result ^=
                static_cast<std::uint64_t>(static_cast<unsigned char>(pending_[at])) * prime_5;
            result = rotated(result, 11) * prime_1;
        }
        result ^= result >> 33;
        result *= prime_2;
        result ^= result >> 29;
        result *= prime_3;
        return result ^ (result >> 32);
    }

  private:
    static constexpr std::uint64_t prime_1 = 0x9E3779B185EBCA87ULL;
    static constexpr std::uint64_t prime_2 = 0xC2B2AE3D27D4EB4FULL;
    static constexpr std::uint64_t prime_3 = 0x165667B19E3779F9ULL;
    static constexpr std::uint64_t prime_4 = 0x85EBCA77C2B2AE63ULL;
    static constexpr std::uint64_t prime_5 = 0x27D4EB2F165667C5ULL;

    static std::uint64_t rotated(std::uint64_t value, int bits) {
        return (value << bits) | (value >> (64 - bits));
    }
    static std::uint64_t mixed(std::uint64_t lane, std::uint64_t word) {
        return rotated(lane + word * prime_2, 31) * prime_1;
    }
    static std::uint64_t word_at(const char* bytes) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }
    void add_stripe(const char* stripe) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            lanes_[lane] = mixed(lanes_[lane], word_at(stripe + 8 * lane));
        }
    }

    std::uint64_t lanes_[4] = {prime_1 + prime_2, prime_2, 0, 0 - prime_1};
    char pending_[32] = {};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace platform::posix
