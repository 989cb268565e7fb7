#pragma once

// The gateway's own messages (the position stream, the health message) written straight into
// one reserved string, compact, in the very bytes the JSON library's dump() gives for the same
// values (doubles through the library's own conversion): a stream message costs some hundred
// instructions instead of building, dumping and destroying an object each. Members come out in the
// order they are written; a message whose readers know it from the library's objects keeps that
// library's key order (sorted, for nlohmann::json), so a new member goes in at its place among the
// others.
//
//   JsonWriter json(96);
//   json.member("id", 3).member("present", true).member("x", 120);
//   std::string payload = json.take();   // {"id":3,"present":true,"x":120}

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

class JsonWriter {
  public:
    // Opens the outermost object; `reserve` bytes are allocated once.
    explicit JsonWriter(std::size_t reserve = 128);

    // One member: the key, then the value as the library writes it.
    JsonWriter& member(std::string_view key, bool value);
    // Escaped as the library escapes (control characters, quote, backslash; other characters
    // as they are); invalid UTF-8 becomes U+FFFD, where the library would throw.
    JsonWriter& member(std::string_view key, std::string_view text);
    JsonWriter& member(std::string_view key, const char* text) {
        return member(key, std::string_view(text));
    }
    // Not finite: null, as the library writes it.
    JsonWriter& member(std::string_view key, double value);
    // Rounded to thousandths and written with all three decimals ("1.250", "-0.300"): metres to
    // the millimetre, as the site's figures are; the same number the library reads back, not
    // the library's text of it. Not finite: null.
    JsonWriter& memberThousandths(std::string_view key, double value);
    template <std::integral Integer>
    JsonWriter& member(std::string_view key, Integer value) {
        writeKey(key);
        writeInteger(value);
        return *this;
    }

    // A member holding an object; its members follow, up to endObject().
    JsonWriter& beginObject(std::string_view key);
    JsonWriter& endObject();
    // A member holding an array; its elements follow (element()), up to endArray().
    JsonWriter& beginArray(std::string_view key);
    JsonWriter& endArray();
    JsonWriter& element(std::string_view text);
    JsonWriter& element(double value);
    template <std::integral Integer>
    JsonWriter& element(Integer value) {
        writeSeparator();
        writeInteger(value);
        return *this;
    }

    // Closes the outermost object and hands the text over; the writer is then spent.
    std::string take();

  private:
    void writeSeparator();
    void writeKey(std::string_view key);
    void writeString(std::string_view text);
    void writeDouble(double value);
    void writeUnsigned(std::uint64_t value);
    template <std::integral Integer>
    void writeInteger(Integer value) {
        if constexpr (std::same_as<Integer, bool>) {
            text_ += value ? "true" : "false";
        } else if constexpr (std::is_signed_v<Integer>) {
            const auto wide = static_cast<std::int64_t>(value);
            if (wide < 0) {
                text_ += '-';
                // The magnitude of the lowest value does not fit the signed type.
                writeUnsigned(~static_cast<std::uint64_t>(wide) + 1);
            } else {
                writeUnsigned(static_cast<std::uint64_t>(wide));
            }
        } else {
            writeUnsigned(static_cast<std::uint64_t>(value));
        }
    }

    std::string text_;
    bool first_ = true;  // nothing yet in the innermost open object or array
};
