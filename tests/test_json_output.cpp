// The command line's JSON writer: what it writes is read back by a strict reader written
// here from the JSON grammar (RFC 8259) with its own UTF-8 check, and must give the same
// strings, the same doubles to the last bit, the same members in the same order. Also
// exact texts for escapes, number forms and indentation, and misuse reported by ok().
#include "json_output.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// One parsed value, where kind tells which of the other fields counts: truth, value, text, items
// or members. The rest keep their defaults. Arrays and objects hold further nodes by value, so a
// document is a tree owned by its root.
struct Json {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool truth = false;
    double value = 0;
    std::string text;
    std::vector<Json> items;
    // A vector of pairs instead of a map keeps the order in which the members were written, and a
    // repeated key would show up as two entries, so the tests can check order and count by index.
    std::vector<std::pair<std::string, Json>> members;
};

// Appends code point cp to out as UTF-8.
void append_utf8(unsigned long cp, std::string &out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// True when text is well-formed UTF-8: each sequence decoded to its code point, which must
// need exactly that many bytes and be a scalar value (not a surrogate, at most U+10FFFF).
bool valid_utf8(const std::string &text)
{
    // at stays on the first byte of a sequence. The lead byte tells how many bytes follow (extra)
    // and gives the top bits of cp.
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = text[at];
        int extra;
        unsigned long cp;
        if (lead < 0x80) {
            extra = 0, cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07;
        } else {
            // Reached by a continuation byte 80 to BF standing where a lead should be, and by F8
            // to FF, which start no sequence.
            return false;
        }
        // The last byte of the sequence is at + extra and must lie inside the text. A lone C3 at
        // the end has extra = 1 and fails here, before the loop would read beyond the string.
        if (at + extra >= text.size())
            return false;
        for (int i = 1; i <= extra; i++) {
            const unsigned char next = text[at + i];
            if ((next & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Indexed by extra: the smallest code point that needs that many following bytes. C0 AF
        // decodes to 0x2F, which is below 0x80 and so overlong. ED A0 80 decodes to 0xD800, a
        // surrogate, and F4 90 80 80 to 0x110000, above the limit.
        const unsigned long smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        at += extra + 1;
    }
    return true;
}

// A strict reader of one JSON document: no trailing text, no leading zeros, no control
// characters in strings, surrogate escapes only in pairs, UTF-8 only.
class Reader {
public:
    // The reader keeps a reference and no copy, so the text must outlive it. read_json satisfies
    // this by building and using the reader within one call.
    explicit Reader(const std::string &text) : text_(text) {}

    // UTF-8 is checked once for the whole text, so the string code below can copy bytes of 0x80
    // and above without looking at them. The final comparison refuses anything left after the
    // value, such as the 2 in "[1] 2" or the 1 in "01".
    bool document(Json &out)
    {
        if (!valid_utf8(text_))
            return false;
        skip();
        if (!value(out))
            return false;
        skip();
        return at_ == text_.size();
    }

private:
    const std::string &text_;
    // Position of the next unread byte. It moves forward only: one look at the next byte decides
    // which rule applies, so a failed rule ends the whole read and nothing has to be put back.
    size_t at_ = 0;

    // The end of the text reads as a NUL byte, which no grammar rule accepts, so callers need no
    // separate end check. A real NUL in the text looks the same here but still fails, since
    // document() requires at_ to reach the size.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    // Consumes c if it comes next. On a mismatch the position stays put, which lets callers use it
    // for optional parts such as a sign or a comma.
    bool take(char c)
    {
        if (peek() != c)
            return false;
        at_++;
        return true;
    }
    void skip()
    {
        // The four characters JSON counts as white space. Form feed or vertical tab would be
        // refused by whatever rule comes next.
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')
            at_++;
    }
    bool word(const char *literal)
    {
        const size_t length = std::strlen(literal);
        // compare clamps the length to what is left, so a cut word such as "tru" compares as
        // different and does not read past the end.
        if (text_.compare(at_, length, literal) != 0)
            return false;
        at_ += length;
        return true;
    }
    bool digits()
    {
        const size_t begin = at_;
        while (peek() >= '0' && peek() <= '9')
            at_++;
        // False when no digit was there, which is what refuses "1." and "1e".
        return at_ > begin;
    }

    // Picks the rule by the first character. The kind is set before the rule runs, so after a
    // failed read out may be partly filled and should not be used.
    bool value(Json &out)
    {
        switch (peek()) {
        case '{':
            return object(out);
        case '[':
            return array(out);
        case '"':
            out.kind = Json::string;
            return string(out.text);
        case 't':
            out.kind = Json::boolean, out.truth = true;
            return word("true");
        case 'f':
            out.kind = Json::boolean, out.truth = false;
            return word("false");
        case 'n':
            out.kind = Json::null;
            return word("null");
        // Everything else is tried as a number, including the end of the text and stray characters
        // such as the ']' in "[1,]". number() refuses those because it finds no digit.
        default:
            out.kind = Json::number;
            return number(out.value);
        }
    }

    bool number(double &out)
    {
        const size_t begin = at_;
        take('-');
        // The whole part is a single 0 or a run starting with 1 to 9. For "01" the 0 is taken as
        // the complete number and the 1 is left over, which the caller then refuses.
        if (!take('0') && !(peek() >= '1' && peek() <= '9' && digits()))
            return false;
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            // At most one sign is taken: '-' is tried only if there was no '+', so in "1e+-5" the
            // '-' is left and digits() fails.
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        // The grammar is checked first because strtod alone would also accept forms such as "+1",
        // ".5", hexadecimal or "inf". The copy hands it exactly the characters that passed.
        const std::string literal = text_.substr(begin, at_ - begin);
        out = std::strtod(literal.c_str(), nullptr);
        return true;
    }

    bool hex4(unsigned long &out)
    {
        // Reads exactly four hexadecimal digits of either case, most significant first. "00e9"
        // gives 0, 0, 14, then 14 * 16 + 9 = 233. At the end of the text peek() returns NUL, which
        // fails as a digit.
        out = 0;
        for (int i = 0; i < 4; i++) {
            const char c = peek();
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            out = out * 16 + digit;
            at_++;
        }
        return true;
    }

    // Reads a quoted string, used for values and for object keys, and puts the decoded bytes in
    // out. Leaving the loop without a closing quote is a failure.
    bool string(std::string &out)
    {
        if (!take('"'))
            return false;
        out.clear();
        while (at_ < text_.size()) {
            // Unsigned, so that bytes of 0x80 and above do not turn negative and fall under the
            // control character test below.
            const unsigned char c = text_[at_++];
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            const char escape = peek();
            at_++;
            // Two parallel tables: the character after the backslash is looked up in from, and the
            // character at the same place in to is what it stands for. 'n' is at index 6 and gives
            // a line feed.
            const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
            // The test for NUL is needed because strchr would find the terminator of from and
            // treat a backslash at the end of the text as a known escape.
            const char *found = escape ? std::strchr(from, escape) : nullptr;
            if (found) {
                out += to[found - from];
                continue;
            }
            unsigned long cp;
            if (escape != 'u' || !hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF))
                return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                unsigned long low;
                if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(cp, out);
        }
        return false;
    }

    bool array(Json &out)
    {
        out.kind = Json::array;
        take('[');
        skip();
        if (take(']'))
            return true;
        // A value is required after each comma, which rules out a trailing one. The element is
        // added first and filled in place. The recursion grows vectors inside that element, not
        // this one, so the reference from back() stays valid.
        do {
            skip();
            out.items.emplace_back();
            if (!value(out.items.back()))
                return false;
            skip();
        } while (take(','));
        return take(']');
    }

    bool object(Json &out)
    {
        out.kind = Json::object;
        take('{');
        skip();
        if (take('}'))
            return true;
        // Like the array loop, but a string key and a colon must come before the value, so "{1:2}"
        // fails at the key and "{\"a\" 1}" at the colon.
        do {
            skip();
            out.members.emplace_back();
            if (!string(out.members.back().first))
                return false;
            skip();
            if (!take(':'))
                return false;
            skip();
            if (!value(out.members.back().second))
                return false;
            skip();
        } while (take(','));
        return take('}');
    }
};

// True if the whole text is one JSON document. Pass a fresh out: the rules append to items and
// members without clearing them.
bool read_json(const std::string &text, Json &out)
{
    Reader reader(text);
    return reader.document(out);
}

// Comparing bit patterns separates -0 from 0, which == treats as equal, and leaves no room for a
// last-digit difference. memcpy is the defined way to read the bytes of a double as an integer.
uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The exact text is checked through json_quoted, while JsonWriter::string is checked by what the
// reader gets back, so both ways of writing a string are covered by the same rows.
TEST(JsonOutput, StringsAreEscapedAndReadBack)
{
    struct Row {
        const char *name;
        std::string input, written, read;  // read: the string the reader gets back
    };
    const Row rows[] = {
        {"plain", "wheeze", "\"wheeze\"", "wheeze"},
        {"empty", "", "\"\"", ""},
        {"quote", "say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
        {"backslash", "a\\b", "\"a\\\\b\"", "a\\b"},
        {"short escapes", "\t\n\r\b\f", "\"\\t\\n\\r\\b\\f\"", "\t\n\r\b\f"},
        {"other controls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\"",
         std::string("\x00\x01\x1f", 3)},
        {"slash and DEL as they are", "/\x7f", "\"/\x7f\"", "/\x7f"},
        {"two bytes", "r\xC3\xA9sum\xC3\xA9", "\"r\xC3\xA9sum\xC3\xA9\"", "r\xC3\xA9sum\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\"", "\xE2\x82\xAC 5"},
        {"U+FFFF", "\xEF\xBF\xBF", "\"\xEF\xBF\xBF\"", "\xEF\xBF\xBF"},
        {"four bytes", "\xF0\x9D\x84\x9E", "\"\xF0\x9D\x84\x9E\"", "\xF0\x9D\x84\x9E"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
        {"byte FF", "a\xFF", "\"a\\ufffd\"", "a" + replacement},
        {"lone continuation", "\x80", "\"\\ufffd\"", replacement},
        {"cut after the lead", "\xC3", "\"\\ufffd\"", replacement},
        {"cut inside", "a\xE2\x82", "\"a\\ufffd\\ufffd\"", "a" + replacement + replacement},
        {"lead at the end", "\xE2\x82\xAC\xE2", "\"\xE2\x82\xAC\\ufffd\"", "\xE2\x82\xAC" + replacement},
        {"overlong two", "\xC0\xAF", "\"\\ufffd\\ufffd\"", replacement + replacement},
        {"overlong three", "\xE0\x80\xAF", "\"\\ufffd\\ufffd\\ufffd\"",
         replacement + replacement + replacement},
        {"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\"",
         replacement + replacement + replacement},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
         replacement + replacement + replacement + replacement},
        {"lead then ASCII", "\xC3(", "\"\\ufffd(\"", replacement + "("},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(json_quoted(row.input), row.written) << row.name;
        JsonWriter json;
        json.string(row.input);
        ASSERT_TRUE(json.ok()) << row.name;
        Json read;
        ASSERT_TRUE(read_json(json.text(), read)) << row.name << ": " << json.text();
        EXPECT_EQ(read.kind, Json::string) << row.name;
        EXPECT_EQ(read.text, row.read) << row.name;
    }
}

TEST(JsonOutput, NumbersReadBackToTheSameDouble)
{
    struct Row {
        double value;
        const char *written;  // the exact text, where it is checked; nullptr: read back only
    };
    const double nan = std::nan(""), inf = HUGE_VAL;
    const Row rows[] = {
        {0.5, "0.5"},
        {100, "100"},
        {-0.0, "-0"},
        {0.1, "0.10000000000000001"},
        {1e21, "1e+21"},
        {-2.5e-10, "-2.5000000000000002e-10"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {4.9406564584124654e-324, "4.9406564584124654e-324"},  // the smallest subnormal
        {9007199254740992.0, "9007199254740992"},                // 2^53
        {nan, "null"},
        {inf, "null"},
        {-inf, "null"},
        {1.0 / 3.0, nullptr},
        {std::nextafter(1.0, 2.0), nullptr},
        {DBL_MIN, nullptr},
        {-797.97154821563421, nullptr},
        {3.141592653589793, nullptr},
        {6.02214076e23, nullptr},
    };
    // This writer gathers all the rows in one array for the reading test below, while alone writes
    // a single value, so its text can be compared without commas and line breaks.
    JsonWriter json;
    json.begin_array();
    for (const Row &row : rows) {
        json.number(row.value);
        JsonWriter alone;
        alone.number(row.value);
        if (row.written) {
            EXPECT_EQ(alone.text(), row.written) << row.written;
        }
    }
    json.end_array();
    ASSERT_TRUE(json.ok());
    Json read;
    ASSERT_TRUE(read_json(json.text(), read)) << json.text();
    // The sizes must agree before the loop uses one index for both the rows and the items read.
    ASSERT_EQ(read.items.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        const Json &item = read.items[i];
        // JSON has no form for NaN or infinity, so these rows must come back as null and have no
        // bits to compare.
        if (!std::isfinite(rows[i].value)) {
            EXPECT_EQ(item.kind, Json::null) << "row " << i;
            continue;
        }
        ASSERT_EQ(item.kind, Json::number) << "row " << i;
        EXPECT_EQ(bits(item.value), bits(rows[i].value)) << "row " << i << ": " << item.value;
    }
}

// Integers are checked by their text. The reader stores numbers as double, which cannot hold
// 9223372036854775807 exactly, so here it only confirms that the text is valid JSON.
TEST(JsonOutput, IntegersAndBooleans)
{
    struct Row {
        std::function<void(JsonWriter &)> write;
        const char *written;
    };
    const Row rows[] = {
        {[](JsonWriter &j) { j.integer(0); }, "0"},
        {[](JsonWriter &j) { j.integer(-537); }, "-537"},
        {[](JsonWriter &j) { j.integer(INT64_MAX); }, "9223372036854775807"},
        {[](JsonWriter &j) { j.integer(INT64_MIN); }, "-9223372036854775808"},
        {[](JsonWriter &j) { j.boolean(true); }, "true"},
        {[](JsonWriter &j) { j.boolean(false); }, "false"},
        {[](JsonWriter &j) { j.null(); }, "null"},
    };
    for (const Row &row : rows) {
        JsonWriter json;
        row.write(json);
        EXPECT_TRUE(json.ok()) << row.written;
        EXPECT_EQ(json.text(), row.written);
        Json read;
        EXPECT_TRUE(read_json(json.text(), read)) << row.written;
    }
}

// Fixes the exact layout: a comma directly after a value, one line per element, a closing bracket
// at the indentation of the line that opened it, empty containers as [] and {} on the same line,
// and no line break at the end.
TEST(JsonOutput, NestedLayoutIsIndentedTwoSpacesALevel)
{
    JsonWriter json;
    json.begin_object();
    json.key("a");
    json.begin_array();
    json.integer(1);
    json.boolean(true);
    json.begin_array();
    json.end_array();
    json.end_array();
    json.key("b");
    json.begin_object();
    json.end_object();
    json.key("c \"d\"");
    json.begin_object();
    json.key("e");
    json.null();
    json.end_object();
    json.end_object();
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json.text(), "{\n"
                           "  \"a\": [\n"
                           "    1,\n"
                           "    true,\n"
                           "    []\n"
                           "  ],\n"
                           "  \"b\": {},\n"
                           "  \"c \\\"d\\\"\": {\n"
                           "    \"e\": null\n"
                           "  }\n"
                           "}");
}

// An object of the shape the fit result takes, read back member by member.
TEST(JsonOutput, FitResultObjectReadsBack)
{
    struct Parameter {
        const char *name;
        double estimate, se;
    };
    // The NaN error of rho stands for a value that could not be given, and it must reach the
    // reader as null.
    const Parameter parameters[] = {
        {"intercept", -1.1105, 0.0605}, {"age", -0.0632, 0.0229}, {"rho", 0.5981, std::nan("")}};
    JsonWriter json;
    json.begin_object();
    json.key("parameters");
    json.begin_array();
    for (const Parameter &p : parameters) {
        json.begin_object();
        json.key("name");
        json.string(p.name);
        json.key("estimate");
        json.number(p.estimate);
        json.key("se");
        json.number(p.se);
        json.end_object();
    }
    json.end_array();
    json.key("nll");
    json.number(797.9715);
    json.key("converged");
    json.boolean(true);
    json.key("end_code");
    json.integer(0);
    json.key("message");
    json.string("converged (every parameter moved by less than 1e-5)");
    json.end_object();
    ASSERT_TRUE(json.ok());

    Json read;
    ASSERT_TRUE(read_json(json.text(), read)) << json.text();
    ASSERT_EQ(read.kind, Json::object);
    const char *keys[] = {"parameters", "nll", "converged", "end_code", "message"};
    // Asserted, not just expected, because the lines below address the members by position.
    ASSERT_EQ(read.members.size(), std::size(keys));
    for (size_t i = 0; i < std::size(keys); i++)
        EXPECT_EQ(read.members[i].first, keys[i]) << "member " << i;
    const Json &list = read.members[0].second;
    ASSERT_EQ(list.items.size(), std::size(parameters));
    for (size_t i = 0; i < std::size(parameters); i++) {
        const Json &p = list.items[i];
        ASSERT_EQ(p.members.size(), 3u) << parameters[i].name;
        EXPECT_EQ(p.members[0].second.text, parameters[i].name);
        EXPECT_EQ(bits(p.members[1].second.value), bits(parameters[i].estimate)) << parameters[i].name;
        const Json &se = p.members[2].second;
        if (std::isnan(parameters[i].se)) {
            EXPECT_EQ(se.kind, Json::null) << parameters[i].name;
        } else {
            EXPECT_EQ(bits(se.value), bits(parameters[i].se)) << parameters[i].name;
        }
    }
    EXPECT_EQ(bits(read.members[1].second.value), bits(797.9715));
    EXPECT_EQ(read.members[2].second.kind, Json::boolean);
    EXPECT_TRUE(read.members[2].second.truth);
    EXPECT_EQ(read.members[3].second.value, 0);
    EXPECT_EQ(read.members[4].second.text, "converged (every parameter moved by less than 1e-5)");
}

// ok() has two duties, and both have rows: it turns false after a call that does not fit the open
// container, and it stays false while the document is unfinished, as with nothing written or a
// container left open.
TEST(JsonOutput, MisuseMakesOkFalse)
{
    struct Row {
        const char *name;
        std::function<void(JsonWriter &)> write;
        bool ok;
    };
    // The comma operators run the calls from left to right, so each lambda is a fixed sequence of
    // writer calls.
    const Row rows[] = {
        {"nothing written", [](JsonWriter &) {}, false},
        {"one number", [](JsonWriter &j) { j.number(1); }, true},
        {"an empty object", [](JsonWriter &j) { j.begin_object(), j.end_object(); }, true},
        {"a key outside an object", [](JsonWriter &j) { j.key("a"), j.number(1); }, false},
        {"a key in an array", [](JsonWriter &j) { j.begin_array(), j.key("a"), j.end_array(); },
         false},
        {"a value without its key",
         [](JsonWriter &j) { j.begin_object(), j.number(1), j.end_object(); }, false},
        {"two keys in a row",
         [](JsonWriter &j) { j.begin_object(), j.key("a"), j.key("b"), j.null(), j.end_object(); },
         false},
        {"a key without its value",
         [](JsonWriter &j) { j.begin_object(), j.key("a"), j.end_object(); }, false},
        {"an array closed as an object", [](JsonWriter &j) { j.begin_array(), j.end_object(); },
         false},
        {"an end with nothing open", [](JsonWriter &j) { j.end_array(); }, false},
        {"left open", [](JsonWriter &j) { j.begin_object(), j.key("a"), j.begin_array(); }, false},
        {"two top-level values", [](JsonWriter &j) { j.number(1), j.number(2); }, false},
        {"a value after the closed object",
         [](JsonWriter &j) { j.begin_object(), j.end_object(), j.begin_array(), j.end_array(); },
         false},
    };
    for (const Row &row : rows) {
        JsonWriter json;
        row.write(json);
        EXPECT_EQ(json.ok(), row.ok) << row.name << ": " << json.text();
        Json read;
        // The text is read back only where ok() should be true. After misuse the writer's text
        // need not be JSON.
        if (row.ok) {
            EXPECT_TRUE(read_json(json.text(), read)) << row.name;
        }
    }
}

// The reader itself refuses what is not JSON, so that a pass above means something.
TEST(JsonOutput, TheTestReaderIsStrict)
{
    // Each text breaks a different part of the grammar or of UTF-8. The rows with bytes C0 AF and
    // ED A0 80 are refused by valid_utf8 before any parsing, the others by the parsing rules or by
    // the check for leftover text.
    const char *rows[] = {"",          "01",        "1.",       ".5",      "+1",     "1e",
                          "[1,]",      "{\"a\" 1}", "{\"a\":}", "\"a",     "\"\t\"", "\"\\x\"",
                          "\"\\ud800\"", "\"\\udc00\"", "nul",  "[1] 2",  "\"\xC0\xAF\"",
                          "\"\xED\xA0\x80\"", "{1:2}", "tru"};
    for (const char *text : rows) {
        Json read;
        EXPECT_FALSE(read_json(text, read)) << text;
    }
    // The accepted counterpart of the two lone surrogate rows: a proper pair decodes to one code
    // point and four bytes, so the strictness above does not come from refusing surrogate escapes
    // altogether.
    Json pair;
    ASSERT_TRUE(read_json("\"\\ud834\\udd1e\"", pair));
    EXPECT_EQ(pair.text, "\xF0\x9D\x84\x9E");
}

} // namespace
