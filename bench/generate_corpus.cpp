// Writes a deterministic corpus of hand-history files for the benchmark:
// realistic hands with CRLF line ends, several per file, and in about one
// file of twenty an all-in hand whose winner cashed out (in some of them
// another player collected a side pot just above, so the repair is refused).
//
// Usage: generate_corpus FOLDER FILES TOTAL_MEGABYTES [SEED [cash-out-at-end]]
// With "cash-out-at-end", every file ends with a hand to repair.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds the one random generator and the hand counter of a run. Each draw moves the generator on,
// so a pick added, removed or reordered anywhere changes all that is written after it, even with
// the same seed.
class hand_writer {
  public:
    explicit hand_writer(std::uint64_t seed) : random_(seed) {}

    // One hand, appended to `out`. `cash_out`: 0 none, 1 repairable, 2 refused.
    void write_hand(std::string& out, int cash_out) {
        // The ranges of `winner` and `loser` below are written for six seats and must change
        // together with this number.
        const int seats = 6;
        const int button = pick(1, seats);
        // The counter runs on from file to file, so no two hands of a run share a number: the
        // first is 230000000000, the next 230000000001.
        const std::uint64_t hand_number = 230000000000ULL + hand_counter_++;
        line(out, "Room Hand #" + std::to_string(hand_number) +
                      ":  Hold'em No Limit ($0.25/$0.50 USD) - 2026/" + two(pick(1, 12)) + "/" +
                      two(pick(1, 28)) + " " + two(pick(0, 23)) + ":" + two(pick(0, 59)) + ":" +
                      two(pick(0, 59)) + " ET");
        line(out, "Table 'Aludra " + std::to_string(pick(1, 99)) + "' 6-max Seat #" +
                      std::to_string(button) + " is the button");
        // Indexed from 0 while the seats in the text count from 1: Hero in seat 3 is names[2].
        std::vector<std::string> names;
        for (int seat = 1; seat <= seats; ++seat) {
            names.push_back(seat == 3 ? "Hero" : "Player" + std::to_string(pick(1, 9999)));
            line(out, "Seat " + std::to_string(seat) + ": " + names.back() + " (" +
                          money(pick(2000, 20000)) + " in chips)");
        }
        line(out, names[0] + ": posts small blind $0.25");
        line(out, names[1] + ": posts big blind $0.50");
        line(out, "*** HOLE CARDS ***");
        line(out, "Dealt to Hero [" + card() + " " + card() + "]");
        // A cash-out hand is won by index 2, which is Hero.
        const int winner = cash_out ? 2 : pick(0, 5);
        // The step of 1 to 5 never comes back to the winner: from winner 2, a step of 5 gives 7 %
        // 6 = 1.
        const int loser = (winner + pick(1, 5)) % seats;
        // Indexes 0 and 1 have posted the blinds, so this round of actions starts at index 2.
        for (int seat = 2; seat < seats; ++seat) {
            if (seat == winner || seat == loser) {
                line(out, names[static_cast<std::size_t>(seat)] + ": raises " +
                              money(pick(100, 300)) + " to " + money(pick(300, 600)));
            } else {
                line(out, names[static_cast<std::size_t>(seat)] + ": folds ");
            }
        }
        line(out, names[static_cast<std::size_t>(loser)] + ": calls " + money(pick(100, 300)));
        // Kept as text because the later streets and the board line repeat the same cards.
        const std::string flop = card() + " " + card() + " " + card();
        line(out, "*** FLOP *** [" + flop + "]");
        line(out, names[static_cast<std::size_t>(winner)] + ": bets " + money(pick(200, 900)));
        line(out, names[static_cast<std::size_t>(loser)] + ": calls " + money(pick(200, 900)));
        const std::string turn = card();
        line(out, "*** TURN *** [" + flop + "] [" + turn + "]");
        // Drawn apart from the bets above, which are not summed. Rake, winnings and cash-out
        // amounts are all worked out from this one number of cents.
        const int pot = pick(1000, 90000);
        const std::string total = money(pot);
        const std::string rake = money(pot / 20);
        if (cash_out) {
            line(out, names[static_cast<std::size_t>(winner)] + ": bets " + money(pick(900, 9000)) +
                          " and is all-in");
            line(out, names[static_cast<std::size_t>(loser)] + ": calls " + money(pick(900, 9000)) +
                          " and is all-in");
            const std::string river = card();
            line(out, "*** RIVER *** [" + flop + " " + turn + "] [" + river + "]");
            line(out, "*** SHOW DOWN ***");
            line(out, names[static_cast<std::size_t>(winner)] + ": shows [" + card() + " " +
                          card() + "] (two pair, Aces and Sevens)");
            line(out, names[static_cast<std::size_t>(loser)] + ": shows [" + card() + " " + card() +
                          "] (a pair of Queens)");
            // Apart from the amount it draws, this line is all that sets a refused hand apart from
            // a repairable one. It has to come before the cash-out line.
            if (cash_out == 2) {
                line(out, names[static_cast<std::size_t>(loser)] + " collected " +
                              money(pick(100, 900)) + " from side pot");
            }
            // Whole-cent division drops the remainder: a pot of 1999 pays 1999 - 199 = 1800, shown
            // as $18.00, with a fee of 19, shown as $0.19.
            line(out, names[static_cast<std::size_t>(winner)] + " cashed out the hand for " +
                          money(pot - pot / 10) + " | Cash Out Fee " + money(pot / 100));
            line(out, "*** SUMMARY ***");
            line(out, "Total pot " + total + " | Rake " + rake);
            line(out, "Board [" + flop + " " + turn + " " + river + "]");
            for (int seat = 1; seat <= seats; ++seat) {
                const std::string& name = names[static_cast<std::size_t>(seat - 1)];
                if (seat - 1 == winner) {
                    line(out, "Seat " + std::to_string(seat) + ": " + name +
                                  " showed [Ah 7d] and won (" + total + ") (cashed out)");
                } else {
                    line(out, "Seat " + std::to_string(seat) + ": " + name +
                                  " folded before Flop (didn't bet)");
                }
            }
        } else {
            line(out, names[static_cast<std::size_t>(winner)] + ": bets " + money(pick(900, 3000)));
            line(out, names[static_cast<std::size_t>(loser)] + ": folds ");
            line(out, "Uncalled bet (" + money(pick(900, 3000)) + ") returned to " +
                          names[static_cast<std::size_t>(winner)]);
            // The same rounded rake is taken off here as is printed in the summary, so the two add
            // up to the pot: 1999 gives a rake of 99 and 1900 collected.
            line(out, names[static_cast<std::size_t>(winner)] + " collected " +
                          money(pot - pot / 20) + " from pot");
            line(out, names[static_cast<std::size_t>(winner)] + ": doesn't show hand ");
            line(out, "*** SUMMARY ***");
            line(out, "Total pot " + total + " | Rake " + rake);
            // The hand ends with a fold on the turn, so the board has four cards and no river is
            // drawn.
            line(out, "Board [" + flop + " " + turn + "]");
            for (int seat = 1; seat <= seats; ++seat) {
                const std::string& name = names[static_cast<std::size_t>(seat - 1)];
                if (seat - 1 == winner) {
                    line(out, "Seat " + std::to_string(seat) + ": " + name + " collected (" +
                                  money(pot - pot / 20) + ")");
                } else {
                    line(out, "Seat " + std::to_string(seat) + ": " + name + " folded on the Turn");
                }
            }
        }
        // The last line has already ended, so this leaves two empty lines between hands.
        out += "\r\n\r\n";
    }

    // Both ends are included, and `low` must not be above `high`. Public because main takes its
    // choices for each file from the same generator.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  private:
    static void line(std::string& out, const std::string& text) {
        out += text;
        out += "\r\n";
    }
    static std::string two(int value) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d", value);
        return text;
    }
    // Pads the cents to two digits: 1905 becomes $19.05 and 5 becomes $0.05. The amount must not
    // be negative, or the remainder would bring a minus sign of its own.
    static std::string money(int cents) {
        char text[32];
        std::snprintf(text, sizeof text, "$%d.%02d", cents / 100, cents % 100);
        return text;
    }
    // Gives two characters, such as "Td". Braces evaluate from left to right, so the rank is drawn
    // before the suit. No deck is kept: a card can come up again in the same hand.
    std::string card() {
        static const char ranks[] = "23456789TJQKA";
        static const char suits[] = "cdhs";
        return {ranks[pick(0, 12)], suits[pick(0, 3)]};
    }

    std::mt19937_64 random_;
    std::uint64_t hand_counter_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: generate_corpus FOLDER FILES TOTAL_MEGABYTES [SEED]\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const long files = std::stol(argv[2]);
    const double total_megabytes = std::stod(argv[3]);
    const std::uint64_t seed = argc > 4 ? std::stoull(argv[4]) : 20261215;
    // Recognised only as the fifth argument, so a seed has to be given before it.
    const bool cash_out_at_end = argc > 5 && std::string(argv[5]) == "cash-out-at-end";
    // Must come before the size per file is worked out, which divides by `files`.
    if (files <= 0 || total_megabytes <= 0) {
        std::cerr << "FILES and TOTAL_MEGABYTES must be positive\n";
        return 2;
    }
    std::filesystem::create_directories(folder);
    // One writer serves all files; a new one for each file with this seed would repeat the same
    // draws and hand numbers.
    hand_writer writer(seed);
    // A lower bound for each file, not an exact size, as hands are written whole: 10 megabytes
    // over 1000 files gives 10485 bytes each.
    const auto bytes_per_file =
        static_cast<std::size_t>(total_megabytes * 1024 * 1024 / static_cast<double>(files));
    long cash_out_files = 0;
    long refused_files = 0;
    std::string content;
    for (long file = 0; file < files; ++file) {
        content.clear();
        // One file in twenty has a cash-out hand; one in four of those is refused.
        const bool has_cash_out = cash_out_at_end || writer.pick(1, 20) == 1;
        // 0, 1 or 2, as write_hand takes it. With "cash-out-at-end" neither chance is drawn and
        // the kind is always 1, so the same seed gives different hands in the two modes.
        const int cash_out_kind =
            has_cash_out ? (!cash_out_at_end && writer.pick(1, 4) == 1 ? 2 : 1) : 0;
        // The cash-out hand lands somewhere in the file, often the last hand.
        const std::size_t cash_out_at =
            cash_out_at_end || writer.pick(0, 1)
                ? bytes_per_file
                : static_cast<std::size_t>(writer.pick(0, 99)) * bytes_per_file / 100;
        bool cash_out_written = false;
        // The second condition keeps the loop going when ordinary hands have filled the file
        // before the cash-out hand was written.
        while (content.size() < bytes_per_file || (has_cash_out && !cash_out_written)) {
            // True at most once a file, as soon as the content is within 1500 bytes of the target.
            // With 10485 bytes a file and a target of 40 percent, which is 4194, that is the first
            // hand to start at 2694 bytes or later; a target below 1500 makes it the first hand.
            const bool now = has_cash_out && !cash_out_written &&
                             content.size() + 1500 >= std::min(cash_out_at, bytes_per_file);
            writer.write_hand(content, now ? cash_out_kind : 0);
            cash_out_written = cash_out_written || now;
        }
        // Adds 1 or 0 from the comparison; a file of kind 0 counts in neither total.
        cash_out_files += cash_out_kind == 1;
        refused_files += cash_out_kind == 2;
        char name[128];
        // Six digits with leading zeros keep names in number order when sorted as text, up to file
        // 999999.
        std::snprintf(name, sizeof name,
                      "HH20261215 Aludra %06ld - $0.25-$0.50 - USD No Limit Hold'em.txt", file);
        // Binary mode keeps the CRLF line ends as they are; text mode on Windows would put a
        // second CR before each LF.
        std::ofstream out(folder / name, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // A failed open also leaves the stream in a failed state, so this one test covers opening
        // and writing. The run stops here and the files already written stay.
        if (!out) {
            std::cerr << "cannot write " << (folder / name) << "\n";
            return 1;
        }
    }
    std::cout << files << " files, " << cash_out_files << " to repair, " << refused_files
              << " with a cash-out the rule refuses\n";
    return 0;
}
