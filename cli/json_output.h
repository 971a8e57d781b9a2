// A plain JSON writer: objects, arrays, strings, numbers, booleans and null, appended to
// a text in the order they are given, two spaces of indent per level.
//
//     JsonWriter json;
//     json.begin_object();
//     json.key("nll");
//     json.number(797.9715);
//     json.end_object();
//     fputs(json.text().c_str(), stdout);
//
// Numbers are written with 17 significant digits, so that reading the text back gives the
// same double to the last bit; NaN and infinities, which JSON cannot hold, are written as
// null. Strings are UTF-8: quote, backslash and control characters are escaped, and bytes
// that do not form UTF-8 become U+FFFD. A key outside an object, a value without its key,
// an end that does not match its begin, a container left open, or no value or a second
// one at the top make ok() false; the text is then not to be used.
#pragma once

#include <string>
#include <vector>

class JsonWriter {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(const std::string &name);  // in an object, before each value

    void string(const std::string &text);
    void number(double value);
    void integer(long long value);
    void boolean(bool value);
    void null();

    // True when one whole value is written: every value had its place and every
    // container is closed.
    bool ok() const { return ok_ && done_ && open_.empty(); }
    const std::string &text() const { return text_; }

private:
    struct Level {
        bool object;        // an object (keys and values) or an array
        bool empty = true;  // nothing written in it yet
    };
    void start_value();  // the separator and indent before a value
    void scalar(const std::string &text);
    void end_level(bool object, char close);
    void new_line();

    std::string text_;
    std::vector<Level> open_;
    bool key_written_ = false;  // in an object: its key is written, the value comes next
    bool done_ = false;         // the one top-level value is complete
    bool ok_ = true;
};

// text as a JSON string, quotes included.
std::string json_quoted(const std::string &text);
