/*
 * Checks shown_on_console against a table in which each row pairs a text with the exact bytes
 * expected back. One loop runs every row, so a new case is a new row.
 */
#include "platform/console_text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct console_case {
    const char* what;
    std::string text;
    std::string shown;
};

TEST(console_text, shows_controls_hidden_characters_and_bytes_that_are_not_utf8_as_question_marks) {
    // The number of '?' matters: a control or hidden character gives one however many bytes encode
    // it, while invalid bytes give one each. In "a\xE4\xB8", E4 calls for three bytes and finds
    // two, so it is replaced alone, and B8, which starts nothing, gives the second. The C1 text is
    // split because a hex escape takes in every hex digit after it: \x9B31 would be one escape.
    const console_case cases[] = {
        {"plain and Cyrillic text stays", "Файл a.txt исправлен", "Файл a.txt исправлен"},
        {"any script stays", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x82\xA1",
         "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x82\xA1"},
        {"C0 controls, escape and DEL", "a\x1b[31m\x07\x7f\nb", "a?[31m???b"},
        {"C1 controls: the 8-bit CSI and NEL",
         "a\xC2\x9B"
         "31m\xC2\x85z",
         "a?31m?z"},
        {"the first character after C1", "\xC2\xA0", "\xC2\xA0"},
        {"characters that reorder text: a name that would show as \"hands.txt\"",
         "s\xE2\x80\xAEtxt.sdnah\xE2\x80\xAC.exe", "s?txt.sdnah?.exe"},
        {"each end of each range that reorders or hides text",
         "\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA0\xE2\x81\xA4"
         "\xE2\x81\xA6\xE2\x81\xA9\xEF\xBB\xBF",
         "?????????"},
        {"their neighbours stay", "\xE2\x80\x8A\xE2\x80\x90\xE2\x81\xA5\xEF\xBB\xBE",
         "\xE2\x80\x8A\xE2\x80\x90\xE2\x81\xA5\xEF\xBB\xBE"},
        {"a byte that starts nothing", "a\xFF\xFE b\x80", "a?? b?"},
        {"a sequence cut short", "a\xE4\xB8", "a??"},
        {"a sequence cut by a plain byte", "\xE4z\xB8", "?z?"},
        {"overlong forms", "\xC0\xAF \xE0\x80\xAF", "?? ???"},
        {"surrogates and values past U+10FFFF", "\xED\xA0\x80 \xF4\x90\x80\x80", "??? ????"},
        {"nothing", "", ""},
    };
    for (const console_case& c : cases) {
        EXPECT_EQ(shown_on_console(c.text), c.shown) << c.what;
    }
}

}  // namespace
}  // namespace platform
