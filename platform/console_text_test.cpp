#include "platform/console_text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct console_case {
    const char* what;
    std::string text;
    std::string shown;
};

TEST(console_text, shows_controls_and_bytes_that_are_not_utf8_as_question_marks) {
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
