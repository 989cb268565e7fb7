/*
 * Builds one JSON object as a string, front to back. The constructor opens the outer object and
 * take() closes it, so members come in between, and nested objects and arrays have to be ended
 * before take(). A member writes comma, key and colon and then its value; an array element skips
 * the key. Strings go out as valid UTF-8 whatever bytes come in, and numbers JSON cannot hold
 * become null.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace {

// The length of the valid UTF-8 sequence at the front of `text` (not empty), 0 when it is none.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        // Continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1 (they could start nothing but overlong
        // forms) and 0xF5 upwards begin no sequence.
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the text is not read past it.
    // The narrowed range applies to the second byte: E0 9F 80 fails here as overlong, E0 A0 80
    // passes.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

JsonWriter::JsonWriter(std::size_t reserve) {
    text_.reserve(reserve);
    text_ += '{';
}

// One flag serves any depth: opening an object or array sets it, and closing one clears it,
// because the enclosing level then holds at least that entry. An empty object "a" and then a
// member "b" give "a":{},"b": with the comma in place.
void JsonWriter::writeSeparator() {
    if (!first_) {
        text_ += ',';
    }
    first_ = false;
}

void JsonWriter::writeKey(std::string_view key) {
    writeSeparator();
    writeString(key);
    text_ += ':';
}

JsonWriter& JsonWriter::member(std::string_view key, bool value) {
    writeKey(key);
    text_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::member(std::string_view key, std::string_view text) {
    writeKey(key);
    writeString(text);
    return *this;
}

JsonWriter& JsonWriter::member(std::string_view key, double value) {
    writeKey(key);
    writeDouble(value);
    return *this;
}

JsonWriter& JsonWriter::memberThousandths(std::string_view key, double value) {
    writeKey(key);
    if (!std::isfinite(value)) {
        text_ += "null";
        return *this;
    }
    const long long thousandths = std::llround(value * 1000.0);
    // Negated as unsigned: the most negative long long has no positive counterpart, so a plain
    // minus would overflow on it.
    const unsigned long long magnitude = thousandths < 0
                                             ? 0ULL - static_cast<unsigned long long>(thousandths)
                                             : static_cast<unsigned long long>(thousandths);
    if (thousandths < 0) {
        text_ += '-';
    }
    writeUnsigned(magnitude / 1000);
    const unsigned long long fraction = magnitude % 1000;
    text_ += '.';
    // Digit by digit, to keep the leading zeros: a fraction of 5 is written 005.
    text_ += static_cast<char>('0' + fraction / 100);
    text_ += static_cast<char>('0' + fraction / 10 % 10);
    text_ += static_cast<char>('0' + fraction % 10);
    return *this;
}

JsonWriter& JsonWriter::beginObject(std::string_view key) {
    writeKey(key);
    text_ += '{';
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    text_ += '}';
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::beginArray(std::string_view key) {
    writeKey(key);
    text_ += '[';
    first_ = true;
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    text_ += ']';
    first_ = false;
    return *this;
}

JsonWriter& JsonWriter::element(std::string_view text) {
    writeSeparator();
    writeString(text);
    return *this;
}

JsonWriter& JsonWriter::element(double value) {
    writeSeparator();
    writeDouble(value);
    return *this;
}

// Moves the text out, so the writer is spent afterwards.
std::string JsonWriter::take() {
    text_ += '}';
    return std::move(text_);
}

void JsonWriter::writeUnsigned(std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. No terminator is written; the
    // returned pointer marks the end.
    char digits[20];
    text_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void JsonWriter::writeString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    text_ += '"';
    while (!text.empty()) {
        // A run of bytes that go as they are is appended at once (a key is one such run): a
        // byte at a time cost some 800 instructions a stream message.
        std::size_t plain = 0;
        while (plain < text.size()) {
            const auto b = static_cast<unsigned char>(text[plain]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') {
                break;
            }
            ++plain;
        }
        if (plain > 0) {
            text_.append(text.data(), plain);
            text.remove_prefix(plain);
            continue;
        }
        const auto c = static_cast<unsigned char>(text.front());
        std::size_t taken = 1;
        switch (c) {
            case '"':
                text_ += "\\\"";
                break;
            case '\\':
                text_ += "\\\\";
                break;
            case '\b':
                text_ += "\\b";
                break;
            case '\f':
                text_ += "\\f";
                break;
            case '\n':
                text_ += "\\n";
                break;
            case '\r':
                text_ += "\\r";
                break;
            case '\t':
                text_ += "\\t";
                break;
            default:
                if (c < 0x20) {
                    text_ += "\\u00";
                    text_ += kHex[c >> 4];
                    text_ += kHex[c & 0xF];
                } else if (c < 0x80) {
                    text_ += static_cast<char>(c);
                } else if (const std::size_t length = utf8SequenceLength(text); length > 0) {
                    text_.append(text.substr(0, length));
                    taken = length;
                } else {
                    // U+FFFD stands in for one byte and the scan resumes at the next: C3 28 gives
                    // the replacement, then a plain parenthesis.
                    text_ += "\xEF\xBF\xBD";
                }
        }
        text.remove_prefix(taken);
    }
    text_ += '"';
}

// The library's own conversion (its serializer calls the same function): the shortest digits
// its Grisu2 finds, which are not always the shortest there are, so no other conversion gives
// its bytes for every value.
void JsonWriter::writeDouble(double value) {
    // JSON has no NaN or infinity, and the library's to_chars expects a finite value.
    if (!std::isfinite(value)) {
        text_ += "null";
        return;
    }
    char number[64];
    text_.append(number, nlohmann::detail::to_chars(number, number + sizeof number, value));
}
