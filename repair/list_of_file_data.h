// One hand-history file's content as lines, and writing it back with other
// line ends. Pure: no file, no console.
//
// The content is held once. A line ends at a line feed, at a carriage return
// followed by a line feed, or at a lone carriage return; each of these counts
// as one line feed. Lines are addressed by byte offsets into the held content,
// so no line is ever copied, and a repair is recorded as one replaced line
// that the writer splices in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hand_history {

// Receives the written content in pieces, in order; false when a piece could
// not be taken, which stops the writer.
using chunk_sink = std::function<bool(std::string_view)>;

// A line of the held content: its text is [begin, text_end), its line end
// (zero, one or two bytes) is [text_end, end).
struct line_in_file {
    std::size_t begin = 0;
    std::size_t text_end = 0;
    std::size_t end = 0;
    bool has_line_end() const { return end != text_end; }
    bool operator==(const line_in_file&) const = default;
};

// Bytes that a list refers to without owning them (a reader's buffer). Their
// owner counts the loans that are out and must not reuse the bytes while one
// is; a loan is given back when the list that holds it goes.
class loan_of_bytes {
  public:
    loan_of_bytes() = default;
    explicit loan_of_bytes(int& loans_out) : loans_out_(&loans_out) { ++*loans_out_; }
    loan_of_bytes(loan_of_bytes&& other) noexcept
        : loans_out_(std::exchange(other.loans_out_, nullptr)) {}
    loan_of_bytes& operator=(loan_of_bytes&& other) noexcept {
        std::swap(loans_out_, other.loans_out_);
        return *this;
    }
    loan_of_bytes(const loan_of_bytes&) = delete;
    loan_of_bytes& operator=(const loan_of_bytes&) = delete;
    ~loan_of_bytes() {
        if (loans_out_ != nullptr) {
            --*loans_out_;
        }
    }

  private:
    int* loans_out_ = nullptr;
};

class list_of_file_data {
  public:
    list_of_file_data() = default;
    // A list of its own copy of `content`.
    explicit list_of_file_data(std::string_view content);
    // A list of bytes it does not own, which stay where they are while the
    // loan is out.
    list_of_file_data(std::string_view lent_content, loan_of_bytes loan);

    // The bytes the rule works on: as given, or with the replacements applied.
    std::string_view content() const { return working_copy_ ? *working_copy_ : given_; }

    // The line that holds the byte at `offset`, which is either where a line
    // begins or a byte of a line's text (not of its line end).
    line_in_file line_containing(std::size_t offset) const;
    std::optional<line_in_file> line_before(const line_in_file& line) const;
    std::optional<line_in_file> line_after(const line_in_file& line) const;
    std::string_view text_of(const line_in_file& line) const {
        return content().substr(line.begin, line.text_end - line.begin);
    }

    // Puts `new_line` (which ends with a line feed) in place of `line`. The
    // content stays as it is until `apply_replacement`; the writer splices
    // the replaced line in.
    void replace_line(const line_in_file& line, std::string new_line);
    // Splices a pending replacement into a working copy of the content (one
    // full copy; the bytes as given stay as they are). The lines stay the same.
    void apply_replacement();

    // Every line as text ending in one line feed (but possibly the last), with
    // the replacement applied: the list as a plain vector, for checks and tests.
    std::vector<std::string> lines() const;

    // Produces the content in pieces: every line end written as `line_end`,
    // every other byte unchanged, the replacement spliced in.
    bool write_with_line_ends(std::string_view line_end, const chunk_sink& sink) const;

  private:
    struct replaced_line {
        line_in_file line;
        std::string text;
    };

    // The bytes of a list made from a copy; where they stay when it moves.
    std::unique_ptr<char[]> own_bytes_;
    loan_of_bytes loan_;
    std::string_view given_;
    std::optional<std::string> working_copy_;
    std::optional<replaced_line> replacement_;
};

}  // namespace hand_history
