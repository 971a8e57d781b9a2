// The JSON writer (see json_output.h). Numbers go through printf's %.17g, which is
// enough digits for any double to read back exactly; whatever the C locale makes of the
// decimal point is written as '.'. Strings are checked byte by byte against the UTF-8
// rules (no overlong forms, no surrogates, nothing above U+10FFFF): each byte outside a
// well-formed sequence is written as \ufffd.
#include "json_output.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int indent_width = 2;

// The length of the well-formed UTF-8 sequence that starts at text[at], 0 if none does.
size_t utf8_length(const std::string &text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // shorter forms are overlong
        if (lead == 0xED)
            high = 0x9F;  // U+D800..U+DFFF are surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; i++)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string json_quoted(const std::string &text)
{
    std::string quoted = "\"";
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const size_t length = utf8_length(text, at);
            if (length == 0) {
                quoted += "\\ufffd";
                at++;
            } else {
                quoted.append(text, at, length);
                at += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\b':
            quoted += "\\b";
            break;
        case '\f':
            quoted += "\\f";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                quoted += escape;
            } else {
                quoted += static_cast<char>(c);
            }
        }
        at++;
    }
    return quoted + "\"";
}

void JsonWriter::new_line()
{
    text_ += '\n';
    text_.append(open_.size() * indent_width, ' ');
}

void JsonWriter::start_value()
{
    if (open_.empty()) {
        if (done_)
            ok_ = false;  // a second top-level value
        return;
    }
    Level &level = open_.back();
    if (level.object) {
        if (!key_written_)
            ok_ = false;
        key_written_ = false;
        return;
    }
    if (!level.empty)
        text_ += ',';
    level.empty = false;
    new_line();
}

void JsonWriter::key(const std::string &name)
{
    if (open_.empty() || !open_.back().object || key_written_) {
        ok_ = false;
        return;
    }
    Level &level = open_.back();
    if (!level.empty)
        text_ += ',';
    level.empty = false;
    new_line();
    text_ += json_quoted(name) + ": ";
    key_written_ = true;
}

void JsonWriter::begin_object()
{
    start_value();
    text_ += '{';
    open_.push_back({true});
}

void JsonWriter::begin_array()
{
    start_value();
    text_ += '[';
    open_.push_back({false});
}

void JsonWriter::end_level(bool object, char close)
{
    if (open_.empty() || open_.back().object != object || key_written_) {
        ok_ = false;
        return;
    }
    const bool empty = open_.back().empty;
    open_.pop_back();
    if (!empty)
        new_line();
    text_ += close;
    if (open_.empty())
        done_ = true;
}

void JsonWriter::end_object()
{
    end_level(true, '}');
}

void JsonWriter::end_array()
{
    end_level(false, ']');
}

void JsonWriter::scalar(const std::string &text)
{
    start_value();
    text_ += text;
    if (open_.empty())
        done_ = true;
}

void JsonWriter::string(const std::string &text)
{
    scalar(json_quoted(text));
}

void JsonWriter::number(double value)
{
    if (!std::isfinite(value)) {
        scalar("null");
        return;
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.17g", value);
    std::string text;
    for (const char *c = digits; *c != '\0'; c++) {
        const bool numeric = (*c >= '0' && *c <= '9') || *c == '-' || *c == '+' || *c == 'e';
        if (numeric)
            text += *c;
        else if (text.empty() || text.back() != '.')
            text += '.';  // the locale's decimal point, of one byte or more
    }
    scalar(text);
}

void JsonWriter::integer(long long value)
{
    scalar(std::to_string(value));
}

void JsonWriter::boolean(bool value)
{
    scalar(value ? "true" : "false");
}

void JsonWriter::null()
{
    scalar("null");
}
