/*
 * Keeps a file's content as one run of bytes and finds lines in it by offset, taking a line feed,
 * a carriage return or the pair of them as a line end. A replaced line waits beside the content:
 * lines() and write_with_line_ends put it in as they go, while the functions that find lines do
 * not see it until apply_replacement splices it into the working copy. That splice can shift
 * offsets, so lines found earlier must be looked up again. Writing turns the line ends and gathers
 * the pieces into larger chunks for the sink.
 */
#include "repair/list_of_file_data.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace hand_history {
namespace {

bool is_line_end_byte(char c) {
    return c == '\n' || c == '\r';
}

// Finds the next carriage return or line feed. Both are looked up with memchr
// and remembered, so long runs without one of them cost one pass each. Where
// every lone line feed is already the line end to write, only carriage
// returns are looked for.
class line_end_finder {
  public:
    // Starting the line feed's position at `end` marks it as used up, so it is never searched for;
    // a pair is still found by its carriage return.
    line_end_finder(const char* end, bool line_feeds_wanted)
        : end_(end), next_line_feed_(line_feeds_wanted ? nullptr : end) {}

    // `from` must not go back between calls, since a remembered position is trusted as the nearest
    // one ahead. Gives `end` when no line end is left.
    const char* next_from(const char* from) {
        refresh(next_carriage_return_, from, '\r');
        refresh(next_line_feed_, from, '\n');
        return std::min(next_carriage_return_, next_line_feed_);
    }

  private:
    void refresh(const char*& cached, const char* from, char wanted) {
        // Still ahead of `from`, or known to be the last of its kind.
        if (cached != nullptr && (cached == end_ || cached >= from)) {
            return;
        }
        if (from >= end_) {
            cached = end_;
            return;
        }
        const void* found = std::memchr(from, wanted, static_cast<std::size_t>(end_ - from));
        cached = found ? static_cast<const char*>(found) : end_;
    }

    const char* end_;
    // Null means not looked for yet, end_ means none left.
    const char* next_carriage_return_ = nullptr;
    const char* next_line_feed_ = nullptr;
};

// Collects small pieces into large writes; large pieces go straight through.
// The buffer is on the stack: no fresh memory for each file written.
class chunk_coalescer {
  public:
    explicit chunk_coalescer(const chunk_sink& sink) : sink_(sink) {}

    bool add(std::string_view piece) {
        if (piece.empty()) {
            return true;
        }
        // Flushing first keeps the bytes in order. With 65,000 bytes held, a piece of 1,000 would
        // pass 65,536, so the 65,000 go out and the piece starts the buffer anew; a piece of
        // 70,000 goes straight to the sink.
        if (used_ + piece.size() > sizeof buffer_) {
            if (!flush()) {
                return false;
            }
            if (piece.size() >= sizeof buffer_) {
                return sink_(piece);
            }
        }
        std::memcpy(buffer_ + used_, piece.data(), piece.size());
        used_ += piece.size();
        return true;
    }

    // Must be called after the last add, or the bytes still held are lost. With nothing held the
    // sink is not called.
    bool flush() {
        if (used_ == 0) {
            return true;
        }
        const bool written = sink_({buffer_, used_});
        used_ = 0;
        return written;
    }

  private:
    const chunk_sink& sink_;
    char buffer_[64 * 1024];
    std::size_t used_ = 0;
};

// Writes `text` with every line end in it turned into `line_end`. Runs whose
// line ends already have that form pass through in one piece.
bool add_with_line_ends(std::string_view text, std::string_view line_end, chunk_coalescer& out) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    line_end_finder finder(end, line_end != "\n");
    const char* unwritten = begin;
    const char* position = begin;
    while (true) {
        const char* found = finder.next_from(position);
        if (found == end) {
            break;
        }
        const bool carriage_return_and_line_feed =
            *found == '\r' && found + 1 != end && found[1] == '\n';
        const char* after = found + (carriage_return_and_line_feed ? 2 : 1);
        if (std::string_view(found, static_cast<std::size_t>(after - found)) != line_end) {
            if (!out.add({unwritten, static_cast<std::size_t>(found - unwritten)}) ||
                !out.add(line_end)) {
                return false;
            }
            unwritten = after;
        }
        position = after;
    }
    return out.add({unwritten, static_cast<std::size_t>(end - unwritten)});
}

}  // namespace

// Members are initialised in declaration order, so own_bytes_ must be declared before given_,
// which takes its pointer.
list_of_file_data::list_of_file_data(std::string_view content)
    : own_bytes_(std::make_unique_for_overwrite<char[]>(content.size())),
      given_(own_bytes_.get(), content.size()) {
    std::copy(content.begin(), content.end(), own_bytes_.get());
}

list_of_file_data::list_of_file_data(std::string_view lent_content, loan_of_bytes loan)
    : loan_(std::move(loan)), given_(lent_content) {}

// In "ab\r\ncd", offset 1 gives begin 0, text_end 2, end 4, and offset 4 gives 4, 6, 6: equal ends
// mean no line end. The offset must not be the line feed of a pair, because the step back stops at
// the carriage return.
line_in_file list_of_file_data::line_containing(std::size_t offset) const {
    const std::string_view text = content();
    std::size_t begin = offset;
    while (begin > 0 && !is_line_end_byte(text[begin - 1])) {
        --begin;
    }
    std::size_t text_end = offset;
    while (text_end < text.size() && !is_line_end_byte(text[text_end])) {
        ++text_end;
    }
    std::size_t end = text_end;
    if (end < text.size()) {
        end += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2u : 1u;
    }
    return {begin, text_end, end};
}

// A final line end opens no further line: "a\n" is one line.
std::optional<line_in_file> list_of_file_data::line_after(const line_in_file& line) const {
    if (line.end >= content().size()) {
        return std::nullopt;
    }
    return line_containing(line.end);
}

std::optional<line_in_file> list_of_file_data::line_before(const line_in_file& line) const {
    if (line.begin == 0) {
        return std::nullopt;
    }
    // line_containing(line.begin - 1) would not do, as that byte may be the line feed of a pair;
    // the pair is stepped over as one here.
    const std::string_view text = content();
    std::size_t line_end_start = line.begin - 1;
    if (text[line_end_start] == '\n' && line_end_start > 0 && text[line_end_start - 1] == '\r') {
        --line_end_start;
    }
    std::size_t begin = line_end_start;
    while (begin > 0 && !is_line_end_byte(text[begin - 1])) {
        --begin;
    }
    return line_in_file{begin, line_end_start, line.begin};
}

// Only one replacement can wait: a second call drops the first unless apply_replacement ran in
// between.
void list_of_file_data::replace_line(const line_in_file& line, std::string new_line) {
    replacement_ = replaced_line{line, std::move(new_line)};
}

void list_of_file_data::apply_replacement() {
    if (!replacement_) {
        return;
    }
    const std::string_view text = content();
    const line_in_file& line = replacement_->line;
    const std::string_view before = text.substr(0, line.begin);
    const std::string_view after = text.substr(line.end);
    // Built apart and moved in last, because the views may point into the working copy being
    // replaced.
    std::string spliced;
    spliced.reserve(before.size() + replacement_->text.size() + after.size());
    spliced.append(before).append(replacement_->text).append(after);
    working_copy_ = std::move(spliced);
    replacement_.reset();
}

std::vector<std::string> list_of_file_data::lines() const {
    std::vector<std::string> result;
    // line_containing(0) would give one empty line here, where there are none.
    if (content().empty()) {
        return result;
    }
    std::optional<line_in_file> line = line_containing(0);
    while (line) {
        // The new text is given as it stands, with whatever line end it has.
        if (replacement_ && replacement_->line == *line) {
            result.push_back(replacement_->text);
        } else {
            std::string text(text_of(*line));
            if (line->has_line_end()) {
                text += '\n';
            }
            result.push_back(std::move(text));
        }
        line = line_after(*line);
    }
    return result;
}

bool list_of_file_data::write_with_line_ends(std::string_view line_end,
                                             const chunk_sink& sink) const {
    chunk_coalescer out(sink);
    const std::string_view text = content();
    if (!replacement_) {
        return add_with_line_ends(text, line_end, out) && out.flush();
    }
    const line_in_file& line = replacement_->line;
    // The content is cut at line borders, so no pair is split between two calls. A failed write
    // stops the chain before the flush.
    return add_with_line_ends(text.substr(0, line.begin), line_end, out) &&
           add_with_line_ends(replacement_->text, line_end, out) &&
           add_with_line_ends(text.substr(line.end), line_end, out) && out.flush();
}

}  // namespace hand_history
