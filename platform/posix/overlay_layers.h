// The folders that an overlay mount is made of, as one line of
// /proc/self/mountinfo names them: "<id> <parent> <major:minor> <root>
// <mount point> <options> [<optional fields>] - overlay <source> <super
// options>", where the super options hold "lowerdir=", "upperdir=" and
// "workdir=". The kernel writes a space, tab, line feed, backslash or comma of
// a name as an octal escape ("\040"); the lower folders are one value,
// separated by colons, where a colon or backslash of a name was given (and
// is shown) escaped with a backslash, and "::" leads to the data-only ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {
namespace overlay_line {

// The character that an escape at `at` of `text` stands for, and how long the
// escape is; a character without an escape stands for itself.
struct character {
    char value;
    std::size_t length;
};

inline bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

inline character character_at(std::string_view text, std::size_t at) {
    if (text[at] == '\\' && at + 3 < text.size() && is_octal_digit(text[at + 1]) &&
        is_octal_digit(text[at + 2]) && is_octal_digit(text[at + 3])) {
        return {static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 +
                                  (text[at + 3] - '0')),
                4};
    }
    return {text[at], 1};
}

// The names of a value, split at each colon the kernel shows unescaped where
// `split_at_colons`, with a backslash given before a character standing for
// that character there; empty names (as "::" gives) are left out.
inline std::vector<std::string> names_in(std::string_view value, bool split_at_colons) {
    std::vector<std::string> names(1);
    for (std::size_t at = 0; at < value.size();) {
        const character c = character_at(value, at);
        at += c.length;
        if (split_at_colons && c.value == ':' && c.length == 1) {
            names.emplace_back();
        } else if (split_at_colons && c.value == '\\' && at < value.size()) {
            const character escaped = character_at(value, at);
            at += escaped.length;
            names.back() += escaped.value;
        } else {
            names.back() += c.value;
        }
    }
    std::erase(names, std::string());
    return names;
}

// The fields of a line, split at its spaces (a space of a name is escaped).
inline std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t end = std::min(line.find(' '), line.size());
        if (end > 0) {
            fields.push_back(line.substr(0, end));
        }
        line.remove_prefix(std::min(end + 1, line.size()));
    }
    return fields;
}

}  // namespace overlay_line

// The folders of the layers of the overlay that `line` of /proc/self/mountinfo
// describes, as the overlay was given them (relative names stay relative);
// none for a mount of another type.
inline std::vector<std::string> layer_folders_of_mount(std::string_view line) {
    using namespace overlay_line;
    const std::vector<std::string_view> fields = fields_of(line);
    // The optional fields end with a lone "-", after the first six.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
        ++separator;
    }
    if (separator + 3 >= fields.size() || fields[separator + 1] != "overlay") {
        return {};
    }
    std::vector<std::string> folders;
    std::string_view options = fields[separator + 3];
    while (!options.empty()) {
        const std::size_t end = std::min(options.find(','), options.size());
        const std::string_view option = options.substr(0, end);
        options.remove_prefix(std::min(end + 1, options.size()));
        const std::size_t equals = option.find('=');
        const std::string_view key = option.substr(0, equals);
        if (equals == std::string_view::npos ||
            (key != "lowerdir" && key != "upperdir" && key != "workdir" && key != "datadir")) {
            continue;
        }
        const bool layers_in_one = key == "lowerdir" || key == "datadir";
        for (std::string& name : names_in(option.substr(equals + 1), layers_in_one)) {
            folders.push_back(std::move(name));
        }
    }
    return folders;
}

}  // namespace platform::posix
