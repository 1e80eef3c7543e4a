// The real program, run in temporary folders of real files.

#include <optional>

#include "tests/support/end_to_end.h"

namespace end_to_end {
namespace {

using test_support::run_program;
using test_support::temporary_folder;

// What one stored file should come to: with `repair` set, the named line is rewritten and the
// program reports the file as done; without it the file must stay byte for byte, with its old
// time, and gets the error line.
struct real_hand_history {
    const char* name;
    // Player and pot of the collection line when the file is repaired.
    std::optional<std::pair<const char*, const char*>> repair;
};

// Player and pot are passed to repaired() to build the expected content, so they must match the
// text in the stored file. Five of the fourteen files are to be repaired. The list must name
// exactly what ends up in the folder, because the listing is compared with it below.
const real_hand_history real_hand_histories[] = {
    {"cash-out-winner.txt", {{"Hero", "$111.58"}}},
    {"cash-out-holdem.txt", {{"Villain4", "$41"}}},
    {"cash-out-three-way.txt", {{"Player0", "$26.35"}}},
    {"cash-out-both-players.txt", {{"Hero", "$73.68"}}},
    {"cash-out-split-pot.txt", {{"Player1", "$104.71"}}},
    {"cash-out-loser-side-pot.txt", std::nullopt},
    {"cash-out-loser-after-collected.txt", std::nullopt},
    {"ordinary-crlf-blank-tail.txt", std::nullopt},
    {"ordinary-mixed-line-ends.txt", std::nullopt},
    {"ordinary-no-break-space.txt", std::nullopt},
    {"ordinary-uncalled-bet.txt", std::nullopt},
    {"session-69-hands-eur.txt", std::nullopt},
    {"session-78-hands-usd.txt", std::nullopt},
    {"session-95-hands-bom.txt", std::nullopt},
};

TEST(end_to_end, repairs_exactly_the_real_hand_histories_that_the_rule_allows) {
    temporary_folder folder;
    const fs::path fixtures = HAND_HISTORY_FIXTURES;
    const fs::file_time_type old_time = an_old_time();
    for (const real_hand_history& file : real_hand_histories) {
        fs::copy_file(fixtures / file.name, folder.path() / file.name);
        // An old time makes a rewrite visible even if the bytes come out the same; a copy made
        // moments before the run might carry nearly the same time as the rewritten file.
        fs::last_write_time(folder.path() / file.name, old_time);
    }

    const test_support::program_result result = run_program(folder.path(), "\n");

    EXPECT_EQ(result.exit_status, 0);
    std::map<std::string, std::string> expected_lines;
    for (const real_hand_history& file : real_hand_histories) {
        const fs::path copy = folder.path() / file.name;
        const std::string original = read_bytes(fixtures / file.name);
        if (file.repair) {
            EXPECT_EQ(read_bytes(copy), repaired(original, file.repair->first, file.repair->second))
                << file.name;
            EXPECT_NE(fs::last_write_time(copy), old_time) << file.name;
            expected_lines[file.name] = done_line(file.name);
        } else {
            EXPECT_EQ(read_bytes(copy), original) << file.name;
            EXPECT_EQ(fs::last_write_time(copy), old_time) << file.name;
            expected_lines[file.name] = error_line(file.name);
        }
    }
    // One status line a file, in the order of the listing; nothing else left behind.
    const std::vector<std::string> listing = listing_of(folder.path());
    std::vector<std::string> expected_status_lines;
    for (const std::string& name : listing) {
        // at() throws for a name that is not in the table, so a file left behind by the program
        // fails the test here; the size check at the end catches one that has gone missing.
        expected_status_lines.push_back(expected_lines.at(name));
    }
    const report shown = report_of(result.output);
    EXPECT_EQ(shown.status_lines, expected_status_lines);
    EXPECT_EQ(shown.after_last_line, closing_prompt);
    EXPECT_EQ(listing.size(), std::size(real_hand_histories));
}

TEST(end_to_end, each_run_repairs_one_more_cash_out_line_while_the_rule_allows) {
    temporary_folder folder;
    const fs::path fixtures = HAND_HISTORY_FIXTURES;
    // Two hands far apart in one file, and two cash-out lines next to each other.
    const std::string holdem = read_bytes(fixtures / "cash-out-holdem.txt");
    const std::string winner = read_bytes(fixtures / "cash-out-winner.txt");
    write_bytes(folder.path() / "two-hands.txt", holdem + "\n\n" + winner);
    const std::string split = read_bytes(fixtures / "cash-out-split-pot.txt");
    write_bytes(folder.path() / "split.txt", split);

    std::vector<std::string> outputs;
    // A run repairs at most one line in a file, so two-hands.txt needs two runs; the third shows
    // that nothing more changes.
    for (int run = 0; run < 3; ++run) {
        outputs.push_back(run_program(folder.path(), "\n").output);
    }

    // A rewrite gives the whole file native line ends, the joining "\n\n" included. The hands are
    // therefore repaired one by one, brought to line feeds, joined, and converted together.
    EXPECT_EQ(read_bytes(folder.path() / "two-hands.txt"),
              with_native_line_ends(with_line_feeds(repaired(holdem, "Villain4", "$41")) + "\n\n" +
                                    with_line_feeds(repaired(winner, "Hero", "$111.58"))));
    // Once the later line is repaired, its "collected" stands just below the
    // earlier one, which the rule then leaves alone.
    EXPECT_EQ(read_bytes(folder.path() / "split.txt"), repaired(split, "Player1", "$104.71"));
    const std::vector<std::string> listing = listing_of(folder.path());
    for (int run = 0; run < 3; ++run) {
        std::string expected;
        for (const std::string& name : listing) {
            // Run 0 repairs both files, run 1 only two-hands.txt, and run 2 neither, so both then
            // get error lines.
            const bool repaired_in_this_run = name == "two-hands.txt" ? run < 2 : run < 1;
            expected += repaired_in_this_run ? done_line(name) : error_line(name);
        }
        EXPECT_EQ(outputs[static_cast<std::size_t>(run)], expected + std::string(closing_prompt))
            << "run " << run;
    }
}

TEST(end_to_end, takes_only_txt_files_of_the_folder_itself) {
    temporary_folder folder;
    const fs::path& here = folder.path();
    const std::string hand = repairable_hand();
    const fs::file_time_type old_time = an_old_time();
    // The names lie close to the pattern: one in capitals, one hidden, one with a further suffix,
    // one with a letter too many and one with a letter too few. Each file holds a hand that could
    // be repaired, so only its name can keep it from being changed.
    for (const char* name : {"a.txt", "B.TXT", ".hidden.txt", "notes.txt.bak", "c.txtx", "d.tx"}) {
        write_bytes(here / name, hand);
        fs::last_write_time(here / name, old_time);
    }
    fs::create_directory(here / "sub");
    write_bytes(here / "sub" / "inner.txt", hand);
    // A folder whose name fits is not skipped in silence: it gets an error line.
    fs::create_directory(here / "folder.txt");

    const test_support::program_result result = run_program(here, "\n");

    std::vector<std::string> expected_status_lines;
    for (const std::string& name : listing_of(here)) {
        if (name == "a.txt" || (name == "B.TXT" && platform::file_names_ignore_letter_case)) {
            expected_status_lines.push_back(done_line(name));
        } else if (name == "folder.txt") {
            expected_status_lines.push_back(error_line(name));
        }
    }
    const report shown = report_of(result.output);
    EXPECT_EQ(shown.status_lines, expected_status_lines);
    EXPECT_EQ(shown.after_last_line, closing_prompt);
    for (const char* untouched : {".hidden.txt", "notes.txt.bak", "c.txtx", "d.tx"}) {
        EXPECT_EQ(read_bytes(here / untouched), hand) << untouched;
        EXPECT_EQ(fs::last_write_time(here / untouched), old_time) << untouched;
    }
    EXPECT_EQ(read_bytes(here / "sub" / "inner.txt"), hand);
    // B.TXT must be changed where the platform ignores letter case in names and untouched where it
    // does not; this one check covers both.
    EXPECT_EQ(read_bytes(here / "B.TXT") == hand, !platform::file_names_ignore_letter_case);
}

TEST(end_to_end, an_empty_folder_shows_only_the_prompt_and_arguments_and_input_change_nothing) {
    struct run_case {
        std::string input;
        std::vector<std::string> arguments;
    };
    // Input with a line end, without one, empty, and with more than one line must end the same
    // way, as must arguments that look like an option, a file and a path.
    for (const run_case& c : {run_case{"\n", {}}, run_case{"", {}},
                              run_case{"yes\nno\n", {"--help"}}, run_case{"x", {"a.txt", "/"}}}) {
        temporary_folder folder;
        const test_support::program_result result =
            run_program(folder.path(), c.input, c.arguments);
        EXPECT_EQ(result.exit_status, 0) << c.input;
        EXPECT_EQ(result.output, closing_prompt) << c.input;
    }
}

TEST(end_to_end, rewrites_every_line_end_as_the_native_one_and_keeps_every_other_byte) {
    temporary_folder folder;
    // Mixed line ends, a byte-order mark, Cyrillic in UTF-8, raw 0xA0, 0x1A,
    // a NUL byte and no final line end.
    const std::string original = std::string(
                                     "\xEF\xBB\xBF"
                                     "Game \xD0\x98\xD0\xB3\xD1\x80\xD0\xB0\r\n") +
                                 "Seat 1:\xA0Hero\x1a\n" + std::string("nul\0byte\r", 9) +
                                 repairable_hand("Hero",
                                                 "\xE2\x82\xAC"
                                                 "3,50",
                                                 "\r") +
                                 "\r\n\n" + "last line without end";
    write_bytes(folder.path() / "mixed.txt", original);
    // No line here is to be repaired, so the three different line ends must stay as they are:
    // native line ends come only with a repair.
    const std::string lines_only = "Hero: folds\r\nTotal pot $1 | Rake $0\rend\n";
    write_bytes(folder.path() / "plain.txt", lines_only);

    const test_support::program_result result = run_program(folder.path(), "\n");

    EXPECT_EQ(read_bytes(folder.path() / "mixed.txt"), repaired(original, "Hero",
                                                                "\xE2\x82\xAC"
                                                                "3,50"));
    EXPECT_EQ(read_bytes(folder.path() / "plain.txt"), lines_only);
    EXPECT_EQ(result.exit_status, 0);
}

TEST(end_to_end, a_read_only_file_is_left_alone_and_the_run_goes_on) {
    temporary_folder folder;
    const std::string hand = repairable_hand();
    const fs::file_time_type old_time = an_old_time();
    for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
        // The file made read-only below has the middle name, so in rising or falling order one
        // repairable file still comes after it and shows that the run went on.
        write_bytes(folder.path() / name, hand);
    }
    fs::last_write_time(folder.path() / "2.txt", old_time);
    test_support::set_read_only(folder.path() / "2.txt", true);

    const test_support::program_result result = run_program(folder.path(), "\n");
    test_support::set_read_only(folder.path() / "2.txt", false);

    EXPECT_EQ(read_bytes(folder.path() / "2.txt"), hand);
    EXPECT_EQ(fs::last_write_time(folder.path() / "2.txt"), old_time);
    const std::string repaired_hand = repaired(hand, "Hero", "$10");
    EXPECT_EQ(read_bytes(folder.path() / "1.txt"), repaired_hand);
    EXPECT_EQ(read_bytes(folder.path() / "3.txt"), repaired_hand);
    std::vector<std::string> expected_status_lines;
    for (const std::string& name : listing_of(folder.path())) {
        expected_status_lines.push_back(name == "2.txt" ? error_line(name) : done_line(name));
    }
    EXPECT_EQ(report_of(result.output).status_lines, expected_status_lines);
    // Exactly the three files: the refused replacement left no extra file behind.
    EXPECT_EQ(listing_of(folder.path()).size(), 3u);
}

TEST(end_to_end, names_in_any_script_are_found_repaired_and_shown) {
    temporary_folder folder;
    // The names hold UTF-8 sequences of two, three and four bytes; a four-byte one takes two
    // UTF-16 units, the form of file names on Windows.
    const std::vector<std::string> names = {
        "\xD0\xA0\xD0\xBE\xD0\xBC\xD0\xB0.txt",                   // Рома.txt
        "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87.txt",  // café € 中文.txt
        "\xF0\x9F\x82\xA1 hands.txt",                             // a playing card
    };
    const std::string hand = repairable_hand("\xD0\x98\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA", "$7");
    for (const std::string& name : names) {
        // The conversion matters on Windows, where a path built straight from a narrow string is
        // read in the active code page, which need not be UTF-8.
        write_bytes(folder.path() / path_from_utf8(name), hand);
    }

    const test_support::program_result result = run_program(folder.path(), "\n");

    std::vector<std::string> expected_status_lines;
    for (const std::string& name : listing_of(folder.path())) {
        expected_status_lines.push_back(done_line(name));
        EXPECT_EQ(read_bytes(folder.path() / path_from_utf8(name)),
                  repaired(hand, "\xD0\x98\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA", "$7"));
    }
    EXPECT_EQ(report_of(result.output).status_lines, expected_status_lines);
    // The loop above covers only the names found, so the count shows that none was lost or added.
    EXPECT_EQ(listing_of(folder.path()).size(), names.size());
}

}  // namespace
}  // namespace end_to_end
