// The promises of docs/guarantees.md as the swap matrices read them. For each
// way a swap can go (a path: Linux with an exchange of names, Linux with a
// rename, and Windows' three renames) the page holds one table: its rows and
// its columns are the stretches of moments of a swap and what another program
// does then, or how the program is stopped (Linux: a row for each stretch;
// Windows: a row for each act), and each cell says what that leads to, in
// fixed words:
//
//   red, kept     the file's line is red; what the other program did stays
//   green, kept   the line is green (the repaired content went under the
//                 name); what the other program did stays
//   green, lost   the line is green, but what the other program did is lost:
//                 only in the instants the page names
//   red, lost     the line is red, and what the other program did is lost
//   old / new     (a stop) what the name holds afterwards: the old file, or
//                 the repaired one
//   ..., left for the next run
//                 (a stop) a temporary file stays beside it, which the next
//                 run removes; "perhaps left for the next run": it may
//
// A cell may allow several of them, joined by "or" ("red, kept or green,
// lost"), where a colour or a fate said once serves its neighbour ("red or
// green, kept", "green, kept or lost", "old or new"); "; under Wine also ..."
// adds what only Wine's own behaviour leads to, which the tests, run under
// Wine, allow too. An empty cell is a moment at which the act is not tried;
// "as on the classic path" takes the cell of that path's table.
//
// A matrix looks every cell up here, so that what the page promises and what
// the test expects are one text: a change that moves an outcome fails until
// the cell says so.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace end_to_end {

// One ending that a cell allows.
struct promise {
    enum class kind { act, stop };
    kind of = kind::act;
    // For an act: the colour of the line, and whether the act stays.
    bool green = false;
    bool kept = true;
    // For a stop: which file the name holds afterwards, and whether a
    // temporary file is left beside it for the next run.
    bool old_file = false;
    bool new_file = false;
    enum class leftover { none, perhaps, surely };
    leftover left = leftover::none;
    // Whether something is left for the next run, where the cell says so.
    std::optional<bool> left_for_the_next_run() const {
        return left == leftover::perhaps ? std::nullopt : std::optional(left == leftover::surely);
    }

    // The cell's words, for a failure's message.
    std::string words;
};

// A cell: the endings it allows.
struct promised_cell {
    std::vector<promise> endings;
    bool not_tried = false;  // an empty cell
    bool as_on_the_classic_path = false;
    std::string words;

    // Its one ending, where a matrix takes cells that allow one alone.
    const promise& only() const {
        if (endings.size() != 1) {
            throw std::runtime_error("the cell \"" + words + "\" allows " +
                                     std::to_string(endings.size()) +
                                     " endings, where one is promised");
        }
        return endings.front();
    }
};

namespace promise_words {

inline std::string trimmed(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) {
        return {};
    }
    const std::size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end + 1 - begin));
}

inline std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    for (std::size_t at = text.find(separator); at != std::string_view::npos;
         at = text.find(separator)) {
        parts.push_back(trimmed(text.substr(0, at)));
        text.remove_prefix(at + separator.size());
    }
    parts.push_back(trimmed(text));
    return parts;
}

// A part of a cell between its "or"s: a stop, a whole act ending, or a colour
// or a fate alone, which its neighbour completes.
struct part {
    std::optional<promise> whole;
    std::optional<bool> green;
    std::optional<bool> kept;
};

inline std::optional<part> part_of(std::string_view text) {
    part result;
    promise stop;
    stop.of = promise::kind::stop;
    constexpr std::string_view perhaps = ", perhaps left for the next run";
    constexpr std::string_view surely = ", left for the next run";
    if (text.ends_with(perhaps)) {
        stop.left = promise::leftover::perhaps;
        text.remove_suffix(perhaps.size());
    } else if (text.ends_with(surely)) {
        stop.left = promise::leftover::surely;
        text.remove_suffix(surely.size());
    }
    if (text == "old" || text == "new") {
        stop.old_file = text == "old";
        stop.new_file = text == "new";
        result.whole = stop;
        return result;
    }
    if (stop.left != promise::leftover::none) {
        return std::nullopt;
    }
    const std::vector<std::string> words = split(text, ",");
    const auto colour = [](const std::string& word) -> std::optional<bool> {
        return word == "green" ? std::optional(true)
               : word == "red" ? std::optional(false)
                               : std::nullopt;
    };
    const auto fate = [](const std::string& word) -> std::optional<bool> {
        return word == "kept"   ? std::optional(true)
               : word == "lost" ? std::optional(false)
                                : std::nullopt;
    };
    if (words.size() == 2 && colour(words[0]) && fate(words[1])) {
        promise act;
        act.green = *colour(words[0]);
        act.kept = *fate(words[1]);
        result.whole = act;
    } else if (words.size() == 1 && (colour(words[0]) || fate(words[0]))) {
        result.green = colour(words[0]);
        result.kept = fate(words[0]);
    } else {
        return std::nullopt;
    }
    return result;
}

// The endings of the parts joined by "or", each completed by its neighbours.
inline std::optional<std::vector<promise>> endings_of(std::string_view text) {
    std::vector<part> parts;
    for (const std::string& piece : split(text, " or ")) {
        std::optional<part> one = part_of(piece);
        if (!one) {
            return std::nullopt;
        }
        parts.push_back(*one);
    }
    std::vector<promise> endings;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const part& one = parts[index];
        if (one.whole) {
            endings.push_back(*one.whole);
            continue;
        }
        promise act;
        if (one.green) {
            // "red or green, kept": the fate of the next part that has one.
            const auto next =
                std::find_if(parts.begin() + static_cast<std::ptrdiff_t>(index) + 1, parts.end(),
                             [](const part& later) { return later.whole || later.kept; });
            if (next == parts.end() || (next->whole && next->whole->of != promise::kind::act)) {
                return std::nullopt;
            }
            act.green = *one.green;
            act.kept = next->whole ? next->whole->kept : *next->kept;
        } else {
            // "green, kept or lost": the colour of the part before.
            if (endings.empty() || endings.back().of != promise::kind::act) {
                return std::nullopt;
            }
            act.green = endings.back().green;
            act.kept = *one.kept;
        }
        endings.push_back(act);
    }
    return endings;
}

}  // namespace promise_words

// The words of a cell as what it promises; nothing where they are none of the
// fixed words above.
inline std::optional<promised_cell> promised_cell_of(std::string_view words) {
    promised_cell cell;
    cell.words = promise_words::trimmed(words);
    if (cell.words.empty()) {
        cell.not_tried = true;
        return cell;
    }
    if (cell.words == "as on the classic path") {
        cell.as_on_the_classic_path = true;
        return cell;
    }
    for (const std::string& group : promise_words::split(cell.words, "; under Wine also ")) {
        std::optional<std::vector<promise>> endings = promise_words::endings_of(group);
        if (!endings) {
            return std::nullopt;
        }
        for (promise& ending : *endings) {
            ending.words = cell.words;
            cell.endings.push_back(ending);
        }
    }
    return cell;
}

// A row of a table whose rows are stretches of moments, as a matrix knows it:
// its words, and the first moment of a run (named as the matrix names its
// moments) that falls in it. The rows are stretches of the swap, one after
// another.
struct stretch {
    const char* words;
    const char* first_moment;
};

// One path's table.
class promise_table {
  public:
    // The first table after the heading `heading` (a line of the page that is
    // "### <heading>", at any level) in `page`. Throws std::runtime_error with
    // what is wrong: no such heading or table, a row of another width, or a
    // cell whose words are not among the fixed ones.
    static promise_table read(const std::filesystem::path& page, std::string_view heading) {
        std::ifstream in(page);
        if (!in) {
            throw std::runtime_error("cannot read " + page.string());
        }
        std::string line;
        while (std::getline(in, line) && !(line.starts_with('#') && title_of(line) == heading)) {
        }
        if (!in) {
            throw std::runtime_error("no heading \"" + std::string(heading) + "\" in " +
                                     page.string());
        }
        while (std::getline(in, line) && !promise_words::trimmed(line).starts_with('|')) {
        }
        promise_table table;
        table.heading_ = std::string(heading);
        std::vector<std::string> header = cells_of(line);
        if (header.size() < 2) {
            throw std::runtime_error("no table under \"" + table.heading_ + "\"");
        }
        table.columns_.assign(header.begin() + 1, header.end());
        std::getline(in, line);  // the line under the header
        while (std::getline(in, line) && promise_words::trimmed(line).starts_with('|')) {
            table.add_row(cells_of(line), line);
        }
        if (table.rows_.empty()) {
            throw std::runtime_error("the table under \"" + table.heading_ + "\" has no rows");
        }
        return table;
    }

    const std::string& heading() const { return heading_; }
    const std::vector<std::string>& columns() const { return columns_; }
    std::vector<std::string> rows() const {
        std::vector<std::string> words;
        for (const row& each : rows_) {
            words.push_back(each.words);
        }
        return words;
    }

    // The cell of the row `row`, in the column `column`; throws where there
    // is none.
    const promised_cell& at(std::string_view row_words, std::string_view column) const {
        for (const row& each : rows_) {
            if (each.words != row_words) {
                continue;
            }
            for (std::size_t index = 0; index < columns_.size(); ++index) {
                if (columns_[index] == column) {
                    return each.cells[index];
                }
            }
            throw std::runtime_error("no column \"" + std::string(column) + "\" under \"" +
                                     heading_ + "\"");
        }
        throw std::runtime_error("no row \"" + std::string(row_words) + "\" under \"" + heading_ +
                                 "\"");
    }

  private:
    struct row {
        std::string words;
        std::vector<promised_cell> cells;
    };

    void add_row(const std::vector<std::string>& cells, const std::string& line) {
        if (cells.size() != columns_.size() + 1) {
            throw std::runtime_error("under \"" + heading_ + "\", the row \"" + line +
                                     "\" has another number of cells than its header");
        }
        row added{cells.front(), {}};
        for (std::size_t column = 1; column < cells.size(); ++column) {
            std::optional<promised_cell> cell = promised_cell_of(cells[column]);
            if (!cell) {
                throw std::runtime_error("under \"" + heading_ + "\", row \"" + cells.front() +
                                         "\", column \"" + columns_[column - 1] + "\": \"" +
                                         cells[column] + "\" is none of the words a cell may hold");
            }
            added.cells.push_back(std::move(*cell));
        }
        rows_.push_back(std::move(added));
    }

    // "### Title" as "Title".
    static std::string title_of(std::string_view line) {
        line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
        return promise_words::trimmed(line);
    }

    // "| a | b |" as {"a", "b"}.
    static std::vector<std::string> cells_of(std::string_view line) {
        std::string text = promise_words::trimmed(line);
        std::vector<std::string> cells;
        if (!text.starts_with('|')) {
            return cells;
        }
        std::size_t begin = 1;
        for (std::size_t bar = text.find('|', begin); bar != std::string::npos;
             bar = text.find('|', begin)) {
            cells.push_back(
                promise_words::trimmed(std::string_view(text).substr(begin, bar - begin)));
            begin = bar + 1;
        }
        return cells;
    }

    std::string heading_;
    std::vector<std::string> columns_;
    std::vector<row> rows_;
};

}  // namespace end_to_end
