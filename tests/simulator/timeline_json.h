// A small strict JSON reader for the timeline files of the simulator tests, and the two
// look-ups the tests make in a timeline's events.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

// ---- A small strict JSON reader ---------------------------------------------------------

struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    // Holds an array's elements in text order and stays empty for the other types, so looping over
    // items is valid on a value of any type.
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // Searches linearly, so the first of two duplicate keys wins. A value that is no object has no
    // members and yields nullptr. The pointer refers into this value's own members and is good
    // only while they stay in place.
    const Json* Find(const std::string& key) const {
        for (const auto& m : members) {
            if (m.first == key) return &m.second;
        }
        return nullptr;
    }
    // A missing key and a value of another type both give "", so a caller cannot tell either from
    // an empty string.
    std::string Str(const std::string& key) const {
        const Json* v = Find(key);
        return v != nullptr && v->type == Type::String ? v->string : "";
    }
    // Throws instead of defaulting to 0, because a 0 would silently enter the sums the tests build
    // from these numbers.
    double Num(const std::string& key) const {
        const Json* v = Find(key);
        if (v == nullptr || v->type != Type::Number) throw std::runtime_error("no number " + key);
        return v->number;
    }
    const Json& Args() const {
        // One shared Null value stands in for missing args, so the reference stays valid after the
        // call: Str on it gives "" and Num throws.
        static const Json none;
        const Json* a = Find("args");
        return a != nullptr ? *a : none;
    }
};

class JsonReader {
public:
    // Keeps a reference, not a copy, so the text must outlive the reader.
    explicit JsonReader(const std::string& text) : s_(text) {}
    Json Document() {
        Json v = Value();
        Space();
        if (i_ != s_.size()) Fail("text after the value");
        return v;
    }

private:
    [[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string(what) + " at offset " + std::to_string(i_)); }
    void Space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) i_++;
    }
    // Skips whitespace even when it returns false; after a miss the position is at the next token.
    bool Take(char c) {
        Space();
        if (i_ < s_.size() && s_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    void Expect(char c) {
        if (!Take(c)) Fail((std::string("expected ") + c).c_str());
    }
    Json Value() {
        Space();
        if (i_ >= s_.size()) Fail("unexpected end");
        Json v;
        char c = s_[i_];
        if (c == '{') {
            i_++;
            v.type = Json::Type::Object;
            // The empty object is handled first because the loop insists on a key after the brace
            // and after each comma. That is also why {"a":1,} fails in String.
            if (Take('}')) return v;
            do {
                Space();
                std::string key = String();
                Expect(':');
                v.members.emplace_back(key, Value());
            } while (Take(','));
            Expect('}');
        } else if (c == '[') {
            i_++;
            v.type = Json::Type::Array;
            if (Take(']')) return v;
            do v.items.push_back(Value());
            while (Take(','));
            Expect(']');
        } else if (c == '"') {
            v.type = Json::Type::String;
            v.string = String();
        } else if (s_.compare(i_, 4, "true") == 0 || s_.compare(i_, 5, "false") == 0) {
            v.type = Json::Type::Bool;
            // c still holds the first character of the word, which is enough to tell the two
            // apart.
            v.boolean = c == 't';
            i_ += v.boolean ? 4 : 5;
        } else if (s_.compare(i_, 4, "null") == 0) {
            // The type is already Null by default, so only the position moves.
            i_ += 4;
        } else {
            size_t start = i_;
            if (s_[i_] == '-') i_++;
            // Unknown words end here too, as does the bracket after a trailing comma: in [1,] the
            // second Value call meets ']' and fails.
            if (i_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[i_]))) Fail("bad value");
            while (i_ < s_.size() && (isdigit(static_cast<unsigned char>(s_[i_])) || std::strchr(".eE+-", s_[i_]) != nullptr)) i_++;
            v.type = Json::Type::Number;
            v.number = std::strtod(s_.substr(start, i_ - start).c_str(), nullptr);
        }
        return v;
    }
    // Must be called at the opening quote, since it skips no whitespace itself; it leaves the
    // position just past the closing quote.
    std::string String() {
        if (i_ >= s_.size() || s_[i_] != '"') Fail("expected a string");
        i_++;
        std::string out;
        while (true) {
            if (i_ >= s_.size()) Fail("unterminated string");
            // Unsigned, so that UTF-8 bytes from 0x80 up are not negative where char is signed and
            // do not fail the control character check.
            unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return out;
            if (c < 0x20) Fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size()) Fail("unterminated escape");
            char e = s_[i_++];
            switch (e) {
                case '"': case '\\': case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (i_ + 4 > s_.size()) Fail("short \\u escape");
                    unsigned cp = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
                    i_ += 4;
                    if (cp < 0x80) {
                        out += static_cast<char>(cp);
                    } else if (cp < 0x800) {
                        out += static_cast<char>(0xC0 | (cp >> 6));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (cp >> 12));
                        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    }
                    break;
                }
                default: Fail("bad escape");
            }
        }
    }
    const std::string& s_;
    size_t i_ = 0;
};

// The events of a timeline file; fails the test when it is not a JSON array of objects.
inline std::vector<Json> Events(const std::string& text) {
    try {
        Json doc = JsonReader(text).Document();
        EXPECT_EQ(doc.type, Json::Type::Array);
        for (const Json& e : doc.items) EXPECT_EQ(e.type, Json::Type::Object);
        return doc.items;
    } catch (const std::exception& x) {
        // A parse error becomes a test failure and an empty list, so the caller carries on and
        // must cope with having no events.
        ADD_FAILURE() << "not JSON: " << x.what();
        return {};
    }
}

// Keeps file order, which lets callers take back() as the latest entry written. The pointers refer
// into events, so that vector must outlive the result and not be changed meanwhile.
inline std::vector<const Json*> Named(const std::vector<Json>& events, const std::string& name) {
    std::vector<const Json*> out;
    for (const Json& e : events) {
        if (e.Str("name") == name) out.push_back(&e);
    }
    return out;
}

}  // namespace simtest
