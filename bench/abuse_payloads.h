#pragma once

// Payloads of an exact size in the shapes that cost a JSON reader the most: many small objects,
// many small numbers, one long string, deep nesting; and a long string without its closing
// quote, whose parse error names the whole token. Padding is white space before the end.

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

enum class Shape { objects, zeros, string, open_string, nested };

inline const char* shape_name(Shape shape) {
    switch (shape) {
        case Shape::objects:
            return "objects";
        case Shape::zeros:
            return "zeros";
        case Shape::string:
            return "string";
        case Shape::open_string:
            return "open-string";
        case Shape::nested:
            return "nested";
    }
    return "?";
}

inline std::optional<Shape> parse_shape(const std::string& name) {
    for (const Shape shape :
         {Shape::objects, Shape::zeros, Shape::string, Shape::open_string, Shape::nested}) {
        if (name == shape_name(shape)) {
            return shape;
        }
    }
    return std::nullopt;
}

// How the table shows a shape: its first bytes.
inline const char* shape_sample(Shape shape) {
    switch (shape) {
        case Shape::objects:
            return "[{},{},…]";
        case Shape::zeros:
            return "[0,0,…]";
        case Shape::string:
            return "\"xxxx…\"";
        case Shape::open_string:
            return "\"xxxx…";
        case Shape::nested:
            return "[[[[…]]]]";
    }
    return "?";
}

// `[` + n repetitions of `item,` with the last comma dropped + padding + `]`, `bytes` long.
inline std::string repeated_array(const std::string& item, std::size_t bytes) {
    std::string text = "[";
    const std::size_t step = item.size() + 1;
    const std::size_t count = bytes >= 2 + item.size() ? (bytes - 2 + 1) / step : 0;
    text.reserve(bytes);
    for (std::size_t k = 0; k < count; ++k) {
        text += item;
        if (k + 1 < count) {
            text += ',';
        }
    }
    text.append(bytes - 1 - text.size(), ' ');
    text += ']';
    return text;
}

// A payload of exactly `bytes` bytes (at least 2) in the shape.
inline std::string make_payload(Shape shape, std::size_t bytes) {
    if (bytes < 2) {
        throw std::invalid_argument("a payload has at least 2 bytes");
    }
    switch (shape) {
        case Shape::objects:
            return repeated_array("{}", bytes);
        case Shape::zeros:
            return repeated_array("0", bytes);
        case Shape::string: {
            std::string text(bytes, 'x');
            text.front() = '"';
            text.back() = '"';
            return text;
        }
        case Shape::open_string: {
            std::string text(bytes, 'x');
            text.front() = '"';
            return text;
        }
        case Shape::nested: {
            const std::size_t depth = bytes / 2;
            std::string text(depth, '[');
            if (bytes % 2) {
                text += ' ';
            }
            text.append(depth, ']');
            return text;
        }
    }
    return {};
}

// "65535", "64Ki", "10Mi", "200Mi", "50M" (M and Mi are both 2^20 here: the sizes of the
// tables are binary).
inline std::size_t parse_size(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !(value >= 0)) {
        throw std::invalid_argument("not a size: " + text);
    }
    const std::string unit = end;
    std::size_t factor = 1;
    if (unit == "Ki" || unit == "K" || unit == "k") {
        factor = std::size_t{1} << 10;
    } else if (unit == "Mi" || unit == "M") {
        factor = std::size_t{1} << 20;
    } else if (!unit.empty()) {
        throw std::invalid_argument("unknown size unit in " + text);
    }
    return static_cast<std::size_t>(value * static_cast<double>(factor));
}

// Why `text` is no payload size (parse_size refuses it, or it is under the 2 bytes of the
// smallest payload); empty when it is one.
inline std::string size_problem(const std::string& text) {
    std::size_t bytes = 0;
    try {
        bytes = parse_size(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    if (bytes < 2) {
        return "payload size " + text + " is under 2 bytes (the smallest payload, [])";
    }
    return "";
}

// 65535, "64 KiB", "10 MiB": the shortest exact name.
inline std::string size_name(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes);
}

}  // namespace bench
