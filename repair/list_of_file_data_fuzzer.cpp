// Properties of the line reader and writer on any content:
// - lines read, written with either line end and read again are the same lines;
// - content without carriage returns comes back byte for byte with line feeds;
// - walking the lines forwards and backwards meets the same lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "repair/list_of_file_data.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string written(const hand_history::list_of_file_data& list, std::string_view line_end) {
    std::string out;
    require(list.write_with_line_ends(line_end, [&](std::string_view chunk) {
        out.append(chunk);
        return true;
    }));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const hand_history::list_of_file_data list(content);
    const std::vector<std::string> lines = list.lines();

    std::string joined;
    for (const std::string& line : lines) {
        require(line.find('\r') == std::string::npos);
        const std::size_t line_feed = line.find('\n');
        require(line_feed == std::string::npos || line_feed + 1 == line.size());
        joined += line;
    }
    require(lines.empty() ||
            lines.back().ends_with('\n') == (content.ends_with('\n') || content.ends_with('\r')));
    for (std::string_view line_end : {std::string_view("\n"), std::string_view("\r\n")}) {
        const std::string rewritten = written(list, line_end);
        require(hand_history::list_of_file_data(rewritten).lines() == lines);
    }
    if (content.find('\r') == std::string_view::npos) {
        require(written(list, "\n") == content);
    }
    require(joined == written(list, "\n"));

    if (!lines.empty()) {
        std::vector<hand_history::line_in_file> forward{list.line_containing(0)};
        while (auto next = list.line_after(forward.back())) {
            forward.push_back(*next);
        }
        require(forward.size() == lines.size());
        std::size_t index = forward.size() - 1;
        hand_history::line_in_file line = forward.back();
        while (auto previous = list.line_before(line)) {
            line = *previous;
            require(index > 0 && line == forward[--index]);
        }
        require(index == 0);
    }
    return 0;
}
