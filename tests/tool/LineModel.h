// A model of what the line reader makes of raw input, written for the tests from the reading
// rules alone, without any of the tool's code: the input ends at its first Ctrl-Z, every CR LF
// becomes LF, the text splits after each LF and every 32,764 characters, each piece stops at its
// first NUL, a piece of fewer than two bytes is an empty line, and one final LF or CR of the rest
// is trimmed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One line as the reader delivers it: an empty line, or the text of a record.
struct ModelLine {
    bool empty;
    std::string text;
    bool operator==(const ModelLine&) const = default;
};

inline std::vector<ModelLine> ModelLines(std::string_view raw) {
    constexpr std::size_t Piece = 32764;
    raw = raw.substr(0, raw.find('\x1A'));
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) {
            text += raw[i];
        }
    }
    std::vector<ModelLine> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lf = rest.substr(0, Piece).find('\n');
        const std::size_t length =
            lf == std::string_view::npos ? std::min(rest.size(), Piece) : lf + 1;
        std::string_view piece = rest.substr(0, length);
        rest.remove_prefix(length);
        piece = piece.substr(0, piece.find('\0'));
        if (piece.size() < 2) {
            lines.push_back({true, {}});
            continue;
        }
        if (piece.back() == '\n' || piece.back() == '\r') {
            piece.remove_suffix(1);
        }
        lines.push_back({false, std::string(piece)});
    }
    return lines;
}

// Inputs that reach the reading rules' corners, by name.
struct ModelCase {
    const char* name;
    std::string bytes;
};

inline std::vector<ModelCase> ModelCases() {
    using std::string;
    const string a32763(32763, 'a');
    const string a32764(32764, 'a');
    const string a32765(32765, 'a');
    return {
        {"empty input", ""},
        {"CR LF lines, a blank one, a last line of one byte", "ABCD\r\n\r\nx"},
        {"a last line of two bytes without LF", "ab\ncd"},
        {"CR alone is a character", "a\rb\rc\n\r\r\n"},
        {"CR CR LF keeps one CR", "text\r\r\nmore\r\r\r\n"},
        {"a last line ending in CR", "one\ntwo\r"},
        {"NUL first, second, further on", string("\0ab\na\0b\nabc\0def\nab\r\0x\n", 22)},
        {"lines of 0 and 1 bytes", "\n\n\na\nb\r\n\r\n"},
        {"32,763 characters and LF", a32763 + "\n"},
        {"32,763 characters and CR LF", a32763 + "\r\n"},
        {"32,764 characters and LF", a32764 + "\n"},
        {"32,764 characters and CR LF", a32764 + "\r\n"},
        {"32,765 characters and LF", a32765 + "\n"},
        {"a CR at the end of a piece", string(32763, 'b') + "\r" + "cd\n"},
        {"a CR LF across a piece's end", string(32763, 'c') + "\r\nnext\n"},
        {"a CR LF across the second piece's end", string(2 * 32764 - 1, 'c') + "\r\nnext\n"},
        {"a CR ending a piece, a CR LF after it", string(32763, 'd') + "\r\r\n"},
        {"a line of three pieces and a bit", string(3 * 32764 + 5, 'e') + "\nz\n"},
        {"lines ending in CR alone run together",
         [] {
             string text;
             for (int k = 0; k < 9000; ++k) {
                 text += "line " + std::to_string(k) + "\r";
             }
             return text;
         }()},
        {"a Ctrl-Z ends the input", "before\nhalf\x1A"
                                    "after\n"},
        {"a Ctrl-Z right after an LF", "one\n\x1Atwo\n"},
        {"bytes from 0x80 up and a pipe sign", "\xC3\xA9t\xC3\xA9|x\xFF\n"},
    };
}

// A longer input with every corner mixed in, the same on every run: short and long lines, CR LF
// and LF, blank lines, NULs, lines in pieces. A small linear congruential generator, started at
// `start`, picks them.
inline std::string ModelMixedInput(std::size_t lines, std::uint32_t start) {
    std::string text;
    std::uint32_t state = start;
    const auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    for (std::size_t k = 0; k < lines; ++k) {
        const std::uint32_t kind = next(100);
        std::size_t length = 2 + next(40);
        if (kind < 3) {
            length = 32760 + next(10); // around a piece
        } else if (kind < 6) {
            length = 1000 + next(70000);
        } else if (kind < 12) {
            length = next(2);
        }
        for (std::size_t i = 0; i < length; ++i) {
            text += static_cast<char>('!' + next(90));
        }
        if (kind == 50) {
            text[text.size() - length / 2 - 1] = '\0';
        }
        text += next(3) == 0 ? "\r\n" : next(20) == 0 ? "\r" : "\n";
    }
    return text;
}
