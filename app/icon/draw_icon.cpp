// Draws the Windows program's icon and writes it as an .ico file: a page of a
// hand history on poker-table green, with a green badge that carries a white
// check mark. The drawing is this code: the same source gives the same bytes
// on any machine (plain arithmetic on doubles, each step rounded as IEEE 754
// says, no library call that may differ), so that the release stays
// identical to the byte wherever it is built.
// Built with the build machine's compiler and run by the build.
// Usage: draw_icon OUTPUT.ico
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The design is drawn on a square of 256 units, whatever the size.
struct point {
    double x;
    double y;
};

struct colour {
    double red, green, blue;  // 0 to 255
};

bool in_rounded_rectangle(point p, double left, double top, double right, double bottom,
                          double radius) {
    if (p.x < left || p.x > right || p.y < top || p.y > bottom) {
        return false;
    }
    const double corner_x = std::clamp(p.x, left + radius, right - radius);
    const double corner_y = std::clamp(p.y, top + radius, bottom - radius);
    const double dx = p.x - corner_x;
    const double dy = p.y - corner_y;
    return dx * dx + dy * dy <= radius * radius;
}

bool in_circle(point p, point centre, double radius) {
    const double dx = p.x - centre.x;
    const double dy = p.y - centre.y;
    return dx * dx + dy * dy <= radius * radius;
}

// A stroke from `from` to `to`, `width` wide, with round ends.
bool in_stroke(point p, point from, point to, double width) {
    const double along_x = to.x - from.x;
    const double along_y = to.y - from.y;
    const double length_squared = along_x * along_x + along_y * along_y;
    const double t = std::clamp(
        ((p.x - from.x) * along_x + (p.y - from.y) * along_y) / length_squared, 0.0, 1.0);
    return in_circle(p, {from.x + t * along_x, from.y + t * along_y}, width / 2);
}

struct layer {
    colour paint;
    bool (*covers)(point);
};

const layer layers[] = {
    // The table.
    {{22, 101, 52}, [](point p) { return in_rounded_rectangle(p, 8, 8, 248, 248, 44); }},
    // The page, and three lines of text on it, the last one the repaired line.
    {{250, 250, 250}, [](point p) { return in_rounded_rectangle(p, 48, 30, 178, 222, 14); }},
    {{150, 160, 170},
     [](point p) {
         return in_stroke(p, {74, 70}, {152, 70}, 14) || in_stroke(p, {74, 102}, {140, 102}, 14);
     }},
    {{40, 160, 70},
     [](point p) {
         return in_stroke(p, {74, 134}, {124, 134}, 14);
     }},
    // The badge: a white rim, green inside, a white check mark.
    {{250, 250, 250},
     [](point p) {
         return in_circle(p, {180, 180}, 64);
     }},
    {{32, 170, 72},
     [](point p) {
         return in_circle(p, {180, 180}, 52);
     }},
    {{250, 250, 250},
     [](point p) {
         return in_stroke(p, {152, 182}, {172, 204}, 18) ||
                in_stroke(p, {172, 204}, {210, 158}, 18);
     }},
};

// One pixel of the icon at `size` pixels, with 8 by 8 samples a pixel: blue,
// green, red and alpha, as an .ico file holds them.
std::uint32_t pixel(int size, int column, int row) {
    constexpr int samples = 8;
    double red = 0, green = 0, blue = 0, covered = 0;
    for (int sample_row = 0; sample_row < samples; ++sample_row) {
        for (int sample_column = 0; sample_column < samples; ++sample_column) {
            const point p{(column * samples + sample_column + 0.5) * 256 / (size * samples),
                          (row * samples + sample_row + 0.5) * 256 / (size * samples)};
            const layer* top = nullptr;
            for (const layer& each : layers) {
                if (each.covers(p)) {
                    top = &each;
                }
            }
            if (top != nullptr) {
                red += top->paint.red, green += top->paint.green, blue += top->paint.blue;
                covered += 1;
            }
        }
    }
    if (covered == 0) {
        return 0;
    }
    const auto channel = [&](double sum) {
        return static_cast<std::uint32_t>(sum / covered + 0.5);
    };
    const auto alpha = static_cast<std::uint32_t>(covered * 255 / (samples * samples) + 0.5);
    return channel(blue) | channel(green) << 8 | channel(red) << 16 | alpha << 24;
}

void put(std::string& bytes, std::uint32_t value, int size) {
    for (int byte = 0; byte < size; ++byte) {
        bytes += static_cast<char>((value >> (8 * byte)) & 0xFF);
    }
}

// One image of the .ico file: a bitmap header, the pixels bottom row first,
// then the transparency mask (one bit a pixel, rows padded to 4 bytes).
std::string image(int size) {
    const auto side = static_cast<std::uint32_t>(size);
    const std::uint32_t mask_row = (side + 31) / 32 * 4;
    std::string bytes;
    put(bytes, 40, 4);
    put(bytes, side, 4);
    put(bytes, 2 * side, 4);  // the pixels and the mask
    put(bytes, 1, 2);         // planes
    put(bytes, 32, 2);        // bits a pixel
    put(bytes, 0, 4);         // no compression
    put(bytes, side * side * 4 + mask_row * side, 4);
    put(bytes, 0, 16);  // resolution and palette: none
    std::string mask;
    for (int row = size - 1; row >= 0; --row) {
        std::vector<unsigned char> mask_bits(mask_row, 0);
        for (int column = 0; column < size; ++column) {
            const std::uint32_t value = pixel(size, column, row);
            put(bytes, value, 4);
            if (value >> 24 == 0) {
                mask_bits[static_cast<std::size_t>(column / 8)] |=
                    static_cast<unsigned char>(0x80 >> (column % 8));
            }
        }
        mask.append(mask_bits.begin(), mask_bits.end());
    }
    return bytes + mask;
}

}  // namespace

int main(int argument_count, char** arguments) {
    if (argument_count != 2) {
        std::cerr << "usage: draw_icon OUTPUT.ico\n";
        return 2;
    }
    const int sizes[] = {16, 20, 24, 32, 40, 48, 64, 256};
    constexpr std::uint32_t count = sizeof sizes / sizeof sizes[0];
    std::string directory;
    put(directory, 0, 2);
    put(directory, 1, 2);  // an icon
    put(directory, count, 2);
    std::string images;
    for (const int size : sizes) {
        const std::string bytes = image(size);
        const auto offset = static_cast<std::uint32_t>(6 + 16 * count + images.size());
        put(directory, static_cast<std::uint32_t>(size % 256), 1);  // 0 is 256
        put(directory, static_cast<std::uint32_t>(size % 256), 1);
        put(directory, 0, 2);  // no palette
        put(directory, 1, 2);  // planes
        put(directory, 32, 2);
        put(directory, static_cast<std::uint32_t>(bytes.size()), 4);
        put(directory, offset, 4);
        images += bytes;
    }
    std::ofstream output(arguments[1], std::ios::binary | std::ios::trunc);
    output << directory << images;
    output.close();
    if (!output) {
        std::cerr << "draw_icon: could not write " << arguments[1] << "\n";
        return 1;
    }
    return 0;
}
