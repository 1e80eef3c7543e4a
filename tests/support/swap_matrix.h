// What the swap matrices of both systems share: the file whose repair they
// hold at every moment, what other programs write to it, what the name may
// hold after a cell, and the phases of a cell that read the same on both
// systems: judging the status line and what is left behind. Each matrix runs a
// cell in the same phases, under the same names: start_held, act,
// judge_the_name, judge_what_the_file_carries, judge_the_status_line,
// judge_what_is_left_behind.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/end_to_end.h"
#include "tests/support/promise_tables.h"

namespace end_to_end {

inline constexpr std::string_view file_name = "hands.txt";
// Where another program moves the file before it starts a new one.
inline constexpr std::string_view moved_name = "archived.txt";

// With the native line end, as the program writes it: a repair changes the
// cash-out line and nothing else.
inline const std::string& old_content() {
    static const std::string content = repairable_hand("Hero", "$10", platform::native_line_end);
    return content;
}

inline const std::string& repaired_content() {
    static const std::string content = repaired(old_content(), "Hero", "$10");
    return content;
}

// "hand #0" or "hands #0 to #N".
inline std::string hands_named(int count) {
    return count == 1 ? "hand #0" : "hands #0 to #" + std::to_string(count - 1);
}

// What `content` is, in words, for a failure's message.
inline std::string what_is(const std::optional<std::string>& content) {
    if (!content) {
        return "no file";
    }
    if (*content == new_days_hand()) {
        return "the other program's new file";
    }
    for (const auto& [base, name] : {std::pair(old_content(), "the old content"),
                                     std::pair(repaired_content(), "the repaired content")}) {
        if (!content->starts_with(base)) {
            continue;
        }
        std::string_view rest = std::string_view(*content).substr(base.size());
        int hands = 0;
        while (rest.starts_with(appended_hand(hands))) {
            rest.remove_prefix(appended_hand(hands++).size());
        }
        std::string text = name;
        if (hands > 0) {
            text += " and appended " + hands_named(hands);
        }
        if (!rest.empty()) {
            text += " and " + std::to_string(rest.size()) + " bytes more";
        }
        return text;
    }
    return std::to_string(content->size()) + " bytes, neither the old nor the repaired content";
}

// The bytes under `file`'s name, or nothing where there is no such name.
inline std::optional<std::string> content_of(const fs::path& file) {
    if (!test_support::name_exists(file)) {
        return std::nullopt;
    }
    return read_bytes(file);
}

// ---- What another program did -------------------------------------------------------

// What another program did in the held moment, as it would tell it.
struct other_program_report {
    enum class outcome {
        done,
        // The file system turned the call down because the program holds the
        // file: nothing was written, so the file must be as the program alone
        // leaves it.
        refused,
        failed,
    };
    outcome how = outcome::done;
    std::string text;  // what was refused or failed, for the messages
    int hands = 0;     // hands that a client appended
};

// ---- What the name holds after a cell ---------------------------------------------------

// What the file's name, and the name the file was moved to, hold after a
// cell: one bit each, so that a row of a matrix's table can allow several.
enum holding : unsigned {
    // The old content and every hand that a client appended after it; nothing
    // moved away.
    the_old_file = 1u << 0,
    // The repaired content, likewise.
    the_repaired_file = 1u << 1,
    // The repaired content, where the client's hands were lost.
    the_repaired_file_without_the_hands = 1u << 2,
    // The client's new file; the old or the repaired one moved away.
    the_new_days_file = 1u << 3,
    // The repaired content, which took the place of the client's new file;
    // the old one moved away.
    the_repaired_file_over_the_new_days_file = 1u << 4,
    // Nothing under either name.
    no_file = 1u << 5,
};
using holdings = unsigned;

inline constexpr holdings old_or_repaired = the_old_file | the_repaired_file;

// What a cell left under the names.
struct afterwards {
    std::optional<std::string> under_the_name;
    std::optional<std::string> moved;
    int hands = 0;  // that a client appended
};

inline afterwards afterwards_in(const fs::path& folder, int hands) {
    return {content_of(folder / path_from_utf8(file_name)),
            content_of(folder / path_from_utf8(moved_name)), hands};
}

// Which one holding the names show, or 0 for none of them.
inline holdings holding_of(const afterwards& after) {
    const std::string hands = appended_hands(after.hands);
    const std::optional<std::string>& under = after.under_the_name;
    if (after.moved) {
        const bool old_or_repaired_moved =
            after.moved == old_content() || after.moved == repaired_content();
        if (under == new_days_hand() && old_or_repaired_moved) {
            return the_new_days_file;
        }
        return under == repaired_content() && after.moved == old_content()
                   ? holdings{the_repaired_file_over_the_new_days_file}
                   : holdings{0};
    }
    if (!under) {
        return no_file;
    }
    if (under == old_content() + hands) {
        return the_old_file;
    }
    if (under == repaired_content() + hands) {
        return the_repaired_file;
    }
    return after.hands > 0 && under == repaired_content()
               ? holdings{the_repaired_file_without_the_hands}
               : holdings{0};
}

// The holdings in words, with the hands that a client appended.
inline std::string described(holdings allowed, int hands) {
    const std::string with_hands = hands == 0 ? "" : " with " + hands_named(hands) + " after it";
    const std::pair<holding, std::string> words[] = {
        {the_old_file, "the old content" + with_hands},
        {the_repaired_file, "the repaired content" + with_hands},
        {the_repaired_file_without_the_hands, "the repaired content without the client's hands"},
        {the_new_days_file, "the client's new file, the old or the repaired one moved away"},
        {the_repaired_file_over_the_new_days_file,
         "the repaired content in place of the client's new file, the old one moved away"},
        {no_file, "no file"},
    };
    std::string text;
    for (const auto& [bit, word] : words) {
        if ((allowed & bit) != 0) {
            text += (text.empty() ? "" : " or ") + word;
        }
    }
    return text;
}

// What the names may hold after a cell whose row allows `may_hold`: where
// the file system refused the other program, the old or the repaired file,
// as the program alone leaves it.
inline holdings allowed_after(holdings may_hold, const other_program_report& other) {
    return other.how == other_program_report::outcome::refused ? old_or_repaired : may_hold;
}

// Every byte of every program's is under a name, and what the names hold is
// one that the cell allows.
inline void judge_what_the_names_hold(const afterwards& after, holdings may_hold,
                                      const other_program_report& other,
                                      std::vector<std::string>& problems) {
    const holdings allowed = allowed_after(may_hold, other);
    if ((holding_of(after) & allowed) != 0) {
        return;
    }
    problems.push_back(std::string(allowed == may_hold ? "" : "refused, ") + "the name holds " +
                       what_is(after.under_the_name) +
                       (after.moved ? " and the moved file " + what_is(after.moved) : "") +
                       ", where it may hold " + described(allowed, after.hands));
}

// The folder's own names after a cell whose names may hold `allowed`.
inline std::vector<std::string> own_names(holdings allowed) {
    std::vector<std::string> names;
    if (allowed != no_file) {
        names.emplace_back(file_name);
    }
    if ((allowed & (the_new_days_file | the_repaired_file_over_the_new_days_file)) != 0) {
        names.emplace_back(moved_name);
    }
    return names;
}

// Whether the repaired content was put under the name: it is there now, or
// it was there when the other program moved the file away or deleted it.
inline bool repaired_went_under_the_name(const afterwards& after,
                                         bool new_file_under_the_name_when_acted_on) {
    return (after.under_the_name && after.under_the_name->starts_with(repaired_content())) ||
           after.moved == repaired_content() ||
           (!after.under_the_name && !after.moved && new_file_under_the_name_when_acted_on);
}

inline std::string truth_of(bool repaired) {
    return repaired ? "the repaired content was put under the name"
                    : "the repaired content is not under the name";
}

// ---- The status line ------------------------------------------------------------------

// How a cell stopped the program, if it did.
enum class stopped_by { nothing, a_kill, an_interruption };

// A run's output for a failure's message.
inline std::string shown(const std::string& output) {
    if (output.empty()) {
        return "nothing";
    }
    std::string text = "\"";
    for (const char character : output) {
        text += character == '\n' ? std::string("\\n") : std::string(1, character);
    }
    return text + "\"";
}

// The status line tells `truth`: green where the repaired content went
// under the name, red where it did not. A kill may come before any line;
// interrupted, the program reports a file it finished and none it abandoned,
// and shows the prompt only where it was out before the interruption (and
// where `prompt_may_follow_an_interruption`).
inline void judge_the_output(stopped_by how, const std::string& output, bool repaired,
                             const std::string& truth, bool prompt_may_follow_an_interruption,
                             std::vector<std::string>& problems) {
    const std::string green = done_line(file_name);
    const std::string red = error_line(file_name);
    bool true_output = false;
    switch (how) {
        case stopped_by::a_kill:
            true_output = output.find(repaired ? red : green) == std::string::npos;
            break;
        case stopped_by::an_interruption: {
            const report shown_report = report_of(output);
            true_output = shown_report.status_lines == (repaired ? std::vector<std::string>{green}
                                                                 : std::vector<std::string>{}) &&
                          (shown_report.after_last_line.empty() ||
                           (prompt_may_follow_an_interruption &&
                            shown_report.after_last_line == closing_prompt));
            break;
        }
        case stopped_by::nothing:
            true_output = output == (repaired ? green : red) + std::string(closing_prompt);
            break;
    }
    if (!true_output) {
        problems.push_back("showed " + shown(output) + ", but " + truth);
    }
}

// ---- What is left behind --------------------------------------------------------------

// Nothing is in the folder but `own`: where the program was interrupted,
// even before a next run; after a next run (`next_run`), in every cell. (A
// next run is left out where nothing else is there: it would have nothing to
// remove, and that spares the matrices much of their time.)
// After a kill, where `left_for_the_next_run` is given, something is left
// before the next run exactly where it says so.
inline void judge_what_is_left(const fs::path& folder, const std::vector<std::string>& own,
                               stopped_by how, const std::function<void()>& next_run,
                               std::vector<std::string>& problems,
                               std::optional<bool> left_for_the_next_run = std::nullopt) {
    std::vector<std::string> left = other_entries(folder, own);
    if (how == stopped_by::a_kill && left_for_the_next_run &&
        left.empty() == *left_for_the_next_run) {
        problems.push_back(left.empty() ? "killed, it left nothing for the next run, where the "
                                          "page promises a temporary file"
                                        : "killed, it left " + left.front() +
                                              ", where the page promises nothing");
    }
    if (how == stopped_by::an_interruption && !left.empty()) {
        std::string names;
        for (const std::string& name : left) {
            names += " " + name;
        }
        problems.push_back("interrupted, it left in the folder:" + names);
    }
    if (!left.empty()) {
        next_run();
        left = other_entries(folder, own);
    }
    for (const std::string& name : left) {
        problems.push_back("after a next run, " + name + " is left, holding " +
                           what_is(content_of(folder / path_from_utf8(name))));
    }
}

// ---- What the page promises for a cell --------------------------------------------------

// The page that holds the tables of what each moment of a swap leads to (see
// promise_tables.h), as the build knows it.
inline const promise_table& promises_of(std::string_view path) {
    static std::map<std::string, promise_table, std::less<>> tables;
    const auto known = tables.find(path);
    if (known != tables.end()) {
        return known->second;
    }
    return tables.emplace(std::string(path), promise_table::read(HAND_HISTORY_GUARANTEES, path))
        .first->second;
}

// What the names hold after another program's act, where the act stays and
// where it is lost.
struct fates_of_an_act {
    holdings kept;
    holdings lost;
};

// What the names may hold after a cell, as its promise says: for a stop, the
// old or the repaired file; for an act, its fate.
inline holdings promised_holdings(const promise& promised, const fates_of_an_act& fates) {
    if (promised.of == promise::kind::stop) {
        return (promised.old_file ? holdings{the_old_file} : 0u) |
               (promised.new_file ? holdings{the_repaired_file} : 0u);
    }
    return promised.kept ? fates.kept : fates.lost;
}

// The stretch of a swap that each moment of a run falls in: the moments in the
// order of the run, and for each row of a table, the moment it begins with.
// Each row's first moment must be among the moments, in the rows' order, the
// first row's first of all: else the moments and the table no longer fit.
inline std::vector<std::string> stretches_of(const std::vector<std::string>& moments,
                                             const std::vector<stretch>& stretches,
                                             const promise_table& table) {
    std::vector<std::string> words;
    for (const stretch& each : stretches) {
        words.emplace_back(each.words);
    }
    if (words != table.rows()) {
        std::string text;
        for (const std::string& row : table.rows()) {
            text += "\n  " + row;
        }
        throw std::runtime_error("the rows under \"" + table.heading() +
                                 "\" are not the test's stretches; the page has:" + text);
    }
    std::vector<std::string> of_each(moments.size());
    std::size_t next = 0;
    for (std::size_t index = 0; index < moments.size(); ++index) {
        if (next < stretches.size() && moments[index] == stretches[next].first_moment) {
            ++next;
        } else if (index == 0) {
            throw std::runtime_error(std::string("the first moment is ") + moments[index] +
                                     ", not " + stretches.front().first_moment);
        }
        of_each[index] = stretches[next - 1].words;
    }
    if (next != stretches.size()) {
        throw std::runtime_error(std::string("no moment ") + stretches[next].first_moment +
                                 " (where \"" + stretches[next].words +
                                 "\" begins) after the one before it in the run");
    }
    return of_each;
}

// The status line is the one the cell promises: for a stop, the truth; for an
// act, its colour, and where the act stays, the truth too (green where the
// repaired content went under the name, red where the file was left alone).
inline void judge_the_promised_output(const promise& promised, stopped_by how,
                                      const std::string& output, bool repaired,
                                      bool prompt_may_follow_an_interruption,
                                      std::vector<std::string>& problems) {
    if (promised.of == promise::kind::stop) {
        judge_the_output(how, output, repaired, truth_of(repaired),
                         prompt_may_follow_an_interruption, problems);
        return;
    }
    const std::string expected = (promised.green ? done_line(file_name) : error_line(file_name)) +
                                 std::string(closing_prompt);
    if (output != expected) {
        problems.push_back("showed " + shown(output) + ", where the page promises \"" +
                           promised.words + "\"");
    } else if (promised.kept && repaired != promised.green) {
        problems.push_back("showed " + shown(output) + " as the page promises, but " +
                           truth_of(repaired));
    }
}

// ---- The matrix -------------------------------------------------------------------------

// The cells of one matrix, run one after another: it says how many failed
// and in what time, and fails the test with every failing cell.
class matrix_run {
  public:
    matrix_run(std::string what, std::size_t cells) : what_(std::move(what)), cells_(cells) {}

    // Runs one cell; what throws is a problem of that cell.
    void run(const std::string& cell,
             const std::function<std::vector<std::string>()>& problems_in) {
        std::vector<std::string> problems;
        try {
            problems = problems_in();
        } catch (const std::exception& error) {
            problems = {std::string("the cell could not be run: ") + error.what()};
        }
        if (!problems.empty()) {
            ++failed_cells_;
        }
        for (const std::string& problem : problems) {
            failures_ += cell + ": " + problem + "\n";
        }
    }

    // Once every cell ran: the run time, how many failed, and each failing cell.
    void report() const {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start_;
        std::cout << what_ << ": " << cells_ << " cells in " << seconds.count() << " s, "
                  << failed_cells_ << " failed\n";
        if (failed_cells_ > 0) {
            ADD_FAILURE() << failed_cells_ << " of " << cells_ << " cells failed, " << what_
                          << ":\n"
                          << failures_;
        }
    }

  private:
    std::string what_;
    std::size_t cells_;
    std::size_t failed_cells_ = 0;
    std::string failures_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace end_to_end
