// The promises of docs/guarantees.md as the swap matrices read them. For each
// way a swap can go (a path: Linux with an exchange of names, Linux with a
// rename, and Windows' three renames) the page holds one table: a row for
// each stretch of moments of the swap, a column for each thing another
// program may do then or each way the program may be stopped, and in each
// cell what that leads to, in fixed words:
//
//   red, kept     the file's line is red; what the other program did stays
//   green, kept   the line is green (the repaired content went under the
//                 name); what the other program did stays
//   green, lost   the line is green, but what the other program did is lost:
//                 only in the instants the page names
//   red, lost     the line is red, and what the other program did is lost
//   old / new / old or new
//                 (a stop) what the name holds afterwards: the old file, the
//                 repaired one, either
//   ..., left for the next run
//                 (a stop) a temporary file stays beside it, which the next
//                 run removes
//
// A matrix looks every cell up here, so that what the page promises and what
// the test expects are one text: a change that moves an outcome fails until
// the row says so.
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

// What one cell promises.
struct promise {
    enum class kind { act, stop };
    kind of = kind::act;
    // For an act: the colour of the line, and whether the act stays.
    bool green = false;
    bool kept = true;
    // For a stop: what the name may hold afterwards, and whether a temporary
    // file is left beside it for the next run.
    bool old_file = false;
    bool new_file = false;
    bool left_for_the_next_run = false;

    // The cell's words again, for a failure's message.
    std::string words;
};

// The words of a cell as a promise; nothing where they are none of the fixed
// words above.
inline std::optional<promise> promise_of(std::string_view words) {
    promise result;
    result.words = std::string(words);
    constexpr std::string_view leftover = ", left for the next run";
    if (words.ends_with(leftover)) {
        result.left_for_the_next_run = true;
        words.remove_suffix(leftover.size());
    }
    const std::pair<std::string_view, std::pair<bool, bool>> stops[] = {
        {"old", {true, false}}, {"new", {false, true}}, {"old or new", {true, true}}};
    for (const auto& [text, holds] : stops) {
        if (words == text) {
            result.of = promise::kind::stop;
            result.old_file = holds.first;
            result.new_file = holds.second;
            return result;
        }
    }
    const std::pair<std::string_view, std::pair<bool, bool>> acts[] = {
        {"red, kept", {false, true}},
        {"green, kept", {true, true}},
        {"green, lost", {true, false}},
        {"red, lost", {false, false}}};
    for (const auto& [text, outcome] : acts) {
        if (words == text && !result.left_for_the_next_run) {
            result.green = outcome.first;
            result.kept = outcome.second;
            return result;
        }
    }
    return std::nullopt;
}

// A row of a table as a matrix knows it: its moment words, and the first
// moment of a run (named as the matrix names its moments) that falls in it.
// The rows are stretches of the swap, one after another.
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
        while (std::getline(in, line) && !trimmed(line).starts_with('|')) {
        }
        promise_table table;
        table.heading_ = std::string(heading);
        std::vector<std::string> header = cells_of(line);
        if (header.size() < 2) {
            throw std::runtime_error("no table under \"" + table.heading_ + "\"");
        }
        table.columns_.assign(header.begin() + 1, header.end());
        std::getline(in, line);  // the line under the header
        while (std::getline(in, line) && trimmed(line).starts_with('|')) {
            std::vector<std::string> cells = cells_of(line);
            if (cells.size() != header.size()) {
                throw std::runtime_error("under \"" + table.heading_ + "\", the row \"" + line +
                                         "\" has another number of cells than its header");
            }
            row added{cells.front(), {}};
            for (std::size_t column = 1; column < cells.size(); ++column) {
                std::optional<promise> cell = promise_of(cells[column]);
                if (!cell) {
                    throw std::runtime_error("under \"" + table.heading_ + "\", row \"" +
                                             cells.front() + "\", column \"" + header[column] +
                                             "\": \"" + cells[column] +
                                             "\" is none of the words a cell may hold");
                }
                added.cells.push_back(std::move(*cell));
            }
            table.rows_.push_back(std::move(added));
        }
        if (table.rows_.empty()) {
            throw std::runtime_error("the table under \"" + table.heading_ + "\" has no rows");
        }
        return table;
    }

    const std::string& heading() const { return heading_; }
    const std::vector<std::string>& columns() const { return columns_; }
    std::vector<std::string> moments() const {
        std::vector<std::string> words;
        for (const row& each : rows_) {
            words.push_back(each.moment);
        }
        return words;
    }

    // The cell of the row whose moment words are `moment`, in the column
    // `column`; throws where there is none.
    const promise& at(std::string_view moment, std::string_view column) const {
        for (const row& each : rows_) {
            if (each.moment != moment) {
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
        throw std::runtime_error("no row \"" + std::string(moment) + "\" under \"" + heading_ +
                                 "\"");
    }

  private:
    struct row {
        std::string moment;
        std::vector<promise> cells;
    };

    static std::string trimmed(std::string_view text) {
        const std::size_t begin = text.find_first_not_of(" \t\r");
        if (begin == std::string_view::npos) {
            return {};
        }
        const std::size_t end = text.find_last_not_of(" \t\r");
        return std::string(text.substr(begin, end + 1 - begin));
    }

    // "### Title" as "Title".
    static std::string title_of(std::string_view line) {
        line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
        return trimmed(line);
    }

    // "| a | b |" as {"a", "b"}.
    static std::vector<std::string> cells_of(std::string_view line) {
        std::string text = trimmed(line);
        std::vector<std::string> cells;
        if (!text.starts_with('|')) {
            return cells;
        }
        std::size_t begin = 1;
        for (std::size_t bar = text.find('|', begin); bar != std::string::npos;
             bar = text.find('|', begin)) {
            cells.push_back(trimmed(std::string_view(text).substr(begin, bar - begin)));
            begin = bar + 1;
        }
        return cells;
    }

    std::string heading_;
    std::vector<std::string> columns_;
    std::vector<row> rows_;
};

}  // namespace end_to_end
