#include "platform/console_text.h"

#include <cstdint>

namespace platform {
namespace {

// The length of the valid UTF-8 sequence at the start of `text` and the code
// point it encodes, or a length of 0 when the first byte does not begin one
// (overlong forms, surrogates and values past U+10FFFF are not valid).
struct decoded {
    std::size_t length = 0;
    std::uint32_t code_point = 0;
};

decoded decode_first(std::string_view text) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {1, lead};
    }
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    std::uint32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07u, smallest = 0x10000;
    } else {
        return {};
    }
    if (text.size() < length) {
        return {};
    }
    for (std::size_t at = 1; at < length; ++at) {
        if ((byte(at) & 0xC0) != 0x80) {
            return {};
        }
        code_point = (code_point << 6) | (byte(at) & 0x3Fu);
    }
    if (code_point < smallest || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return {};
    }
    return {length, code_point};
}

bool is_control(std::uint32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// Characters that are not shown themselves but change how the text around
// them shows: zero-width ones, the marks and embeddings that reorder text,
// and the byte-order mark, with which a name could pass for another.
bool reorders_or_hides_text(std::uint32_t code_point) {
    return (code_point >= 0x200B && code_point <= 0x200F) ||
           (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2060 && code_point <= 0x2064) ||
           (code_point >= 0x2066 && code_point <= 0x2069) || code_point == 0xFEFF;
}

}  // namespace

std::string shown_on_console(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const decoded next = decode_first(text);
        if (next.length == 0 || is_control(next.code_point) ||
            reorders_or_hides_text(next.code_point)) {
            // An invalid byte is one '?'; the bytes after it are looked at anew.
            shown += '?';
            text.remove_prefix(next.length == 0 ? 1 : next.length);
            continue;
        }
        shown.append(text.substr(0, next.length));
        text.remove_prefix(next.length);
    }
    return shown;
}

}  // namespace platform
