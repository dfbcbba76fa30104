#include "proxy/event_scan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace tolvi::proxy {

namespace {

// Where the JSON white space (space, tab, line feed, carriage return) that starts at `pos` ends.
std::size_t skip_json_space(std::string_view s, std::size_t pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
    return pos;
}

// Follows the reader's events along the only paths that matter:
//   top object -> "usage" object
//   top object -> "choices" array -> choice object -> "delta" object -> "tool_calls" array
//   top object -> "choices" array -> choice object -> "finish_reason"
// Every other container is stepped over by counting how deep inside it we are, so the state stays
// a few words however the payload nests.
//
// The results must match a parsed document, where a repeated key keeps its last value. So each
// occurrence of a key that matters first clears what an earlier occurrence left behind, and the
// value that follows decides afresh.
class Scanner final {
public:
    enum class Kind : std::uint8_t { Scalar, String, Object, Array };

    EventScan result() const { return {prompt_, completion_, deltas_, finished_, empty_choices_, usage_}; }

    // Every value, scalar or the start of a container, comes through here. `count` is set for an
    // integer that could stand as a token total.
    void value(Kind kind, std::optional<std::uint64_t> count = std::nullopt);
    // The end of a container.
    void leave();
    // A key, unescaped ("us\u0061ge" is "usage" here).
    void key(std::string_view k) {
        if (skip_ == 0) key_ = classify(k);
    }

private:
    // The container we are directly inside, when it lies on one of the paths above.
    enum class Frame : std::uint8_t { Outside, Top, Usage, Choices, Choice, Delta, ToolCalls };
    enum class Key : std::uint8_t {
        Other,
        Usage,
        Choices,
        PromptTokens,
        CompletionTokens,
        Delta,
        FinishReason,
        Content,
        Reasoning,
        ReasoningContent,
        ToolCalls
    };
    // The members of a delta that carry output, each decided by its last occurrence.
    enum Output : std::uint8_t { kContent = 1, kReasoning = 2, kReasoningContent = 4, kToolCalls = 8 };

    static Key classify(std::string_view k) {
        if (k == "usage") return Key::Usage;
        if (k == "choices") return Key::Choices;
        if (k == "prompt_tokens") return Key::PromptTokens;
        if (k == "completion_tokens") return Key::CompletionTokens;
        if (k == "delta") return Key::Delta;
        if (k == "finish_reason") return Key::FinishReason;
        if (k == "content") return Key::Content;
        if (k == "reasoning") return Key::Reasoning;
        if (k == "reasoning_content") return Key::ReasoningContent;
        if (k == "tool_calls") return Key::ToolCalls;
        return Key::Other;
    }

    void set_output(std::uint8_t bit, bool on) {
        output_ = static_cast<std::uint8_t>(on ? (output_ | bit) : (output_ & ~bit));
    }

    Frame frame_ = Frame::Outside;
    std::size_t skip_ = 0;  // how many containers deep we are below frame_ in ones that don't matter
    Key key_ = Key::Other;  // the key just read, waiting for its value
    std::uint8_t output_ = 0;       // the current choice's delta: which Output members it carries
    bool choice_finished_ = false;  // the current choice has a string "finish_reason"
    std::optional<std::uint64_t> prompt_;
    std::optional<std::uint64_t> completion_;
    std::uint64_t deltas_ = 0;
    bool finished_ = false;
    bool empty_choices_ = false;
    bool usage_ = false;
};

void Scanner::value(Kind kind, std::optional<std::uint64_t> count) {
    const bool container = kind == Kind::Object || kind == Kind::Array;
    if (skip_ > 0) {
        if (container) ++skip_;
        return;
    }
    // A key names exactly the next value; it must not linger for a later one.
    const Key key = std::exchange(key_, Key::Other);
    Frame enter = Frame::Outside;  // Outside: the container (if any) is not on a path
    switch (frame_) {
        case Frame::Outside:
            // A top-level array or scalar never reaches the frames below, so the scan stays empty.
            if (kind == Kind::Object) enter = Frame::Top;
            break;
        case Frame::Top:
            if (key == Key::Usage) {
                prompt_.reset();
                completion_.reset();
                usage_ = kind == Kind::Object;
                if (usage_) enter = Frame::Usage;
            } else if (key == Key::Choices) {
                deltas_ = 0;
                finished_ = false;
                empty_choices_ = kind == Kind::Array;  // until an element turns up
                if (kind == Kind::Array) enter = Frame::Choices;
            }
            break;
        case Frame::Usage:
            if (key == Key::PromptTokens) prompt_ = count;
            if (key == Key::CompletionTokens) completion_ = count;
            break;
        case Frame::Choices:
            empty_choices_ = false;
            if (kind == Kind::Object) {
                output_ = 0;
                choice_finished_ = false;
                enter = Frame::Choice;
            }
            break;
        case Frame::Choice:
            if (key == Key::Delta) {
                output_ = 0;
                if (kind == Kind::Object) enter = Frame::Delta;
            } else if (key == Key::FinishReason) {
                choice_finished_ = kind == Kind::String;
            }
            break;
        case Frame::Delta:
            if (key == Key::Content) set_output(kContent, kind == Kind::String);
            if (key == Key::Reasoning) set_output(kReasoning, kind == Kind::String);
            if (key == Key::ReasoningContent) set_output(kReasoningContent, kind == Kind::String);
            if (key == Key::ToolCalls) {
                // Counts once a first element turns up.
                set_output(kToolCalls, false);
                if (kind == Kind::Array) enter = Frame::ToolCalls;
            }
            break;
        case Frame::ToolCalls: set_output(kToolCalls, true); break;
    }
    if (enter != Frame::Outside) {
        frame_ = enter;
    } else if (container) {
        ++skip_;
    }
}

void Scanner::leave() {
    if (skip_ > 0) {
        --skip_;
        return;
    }
    switch (frame_) {
        case Frame::Outside:  // unreachable: the parser balances containers
        case Frame::Top: frame_ = Frame::Outside; break;
        case Frame::Usage:
        case Frame::Choices: frame_ = Frame::Top; break;
        case Frame::Choice:
            // A choice counts once, by the "delta" and "finish_reason" it ends up with.
            if (output_ != 0) ++deltas_;
            if (choice_finished_) finished_ = true;
            frame_ = Frame::Choices;
            break;
        case Frame::Delta: frame_ = Frame::Choice; break;
        case Frame::ToolCalls: frame_ = Frame::Delta; break;
    }
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex4(std::string_view s) {
    unsigned v = 0;
    for (const char c : s) v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return v;
}

// Whether the text between a string's quotes is what the parser accepts: no control characters,
// only JSON's escapes (a \u escape for a high surrogate followed by one for a low surrogate), and
// well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool valid_string_body(std::string_view s) {
    std::size_t i = 0;
    auto cont = [&](std::size_t at, unsigned char lo, unsigned char hi) {
        if (at >= s.size()) return false;
        const auto c = static_cast<unsigned char>(s[at]);
        return c >= lo && c <= hi;
    };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"') return false;
        if (c == '\\') {
            if (i + 1 >= s.size()) return false;
            const char e = s[i + 1];
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                i += 2;
                continue;
            }
            if (e != 'u' || i + 6 > s.size()) return false;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                if (!hex_digit(s[k])) return false;
            }
            const unsigned unit = hex4(s.substr(i + 2, 4));
            i += 6;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
                for (std::size_t k = i + 2; k < i + 6; ++k) {
                    if (!hex_digit(s[k])) return false;
                }
                const unsigned low = hex4(s.substr(i + 2, 4));
                if (low < 0xDC00 || low > 0xDFFF) return false;
                i += 6;
            }
            continue;
        }
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1, 0x80, 0xBF)) return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF)) return false;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// Where the string that opens at `open` ends: its closing quote, past any escapes.
std::size_t string_end(std::string_view s, std::size_t open) {
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

// A key's text with its escapes undone (the text is a valid string body).
void unescape(std::string_view s, std::string& out) {
    out.clear();
    const auto put = [&](unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        const char e = s[++i];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned cp = hex4(s.substr(i + 1, 4));
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {  // a high surrogate, its low one follows
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(s.substr(i + 3, 4)) - 0xDC00);
                    i += 6;
                }
                put(cp);
                break;
            }
            default: out.push_back(e); break;  // '"', '\\' and '/' stand for themselves
        }
    }
}

// Reads one JSON text as nlohmann's strict parser does (RFC 8259, a leading UTF-8 byte order
// mark allowed, numbers that overflow a double refused, a NUL byte after the value ending it), handing every value, key
// and container end to the scanner. Containers are tracked on a stack of their kinds, so any depth costs one byte a
// level, not a call frame.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    bool read(Scanner& scanner) {
        if (s_.starts_with('\xEF')) {
            if (!s_.starts_with("\xEF\xBB\xBF")) return false;
            pos_ = 3;
        }
        std::string open;  // '{' or '[' for each container we are inside
        bool want_key = false;
        while (true) {
            space();
            if (want_key) {
                if (!string_token()) return false;
                const std::string_view k = s_.substr(token_ + 1, pos_ - token_ - 2);
                space();
                if (!take(':')) return false;
                if (k.find('\\') == std::string_view::npos) {
                    scanner.key(k);
                } else {
                    unescape(k, key_);
                    scanner.key(key_);
                }
                want_key = false;
                continue;
            }
            // A value.
            if (pos_ >= s_.size()) return false;
            const char c = s_[pos_];
            if (c == '{' || c == '[') {
                ++pos_;
                scanner.value(c == '{' ? Scanner::Kind::Object : Scanner::Kind::Array);
                space();
                if (take(c == '{' ? '}' : ']')) {
                    scanner.leave();
                } else {
                    open.push_back(c);
                    want_key = c == '{';
                    continue;
                }
            } else if (c == '"') {
                if (!string_token()) return false;
                scanner.value(Scanner::Kind::String);
            } else if (c == 't' || c == 'f' || c == 'n') {
                const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                if (s_.substr(pos_, word.size()) != word) return false;
                pos_ += word.size();
                scanner.value(Scanner::Kind::Scalar);
            } else {
                std::optional<std::uint64_t> count;
                if (!number(count)) return false;
                scanner.value(Scanner::Kind::Scalar, count);
            }
            // After a value: the next member or element, or the ends of containers.
            while (true) {
                space();
                // The parser takes a NUL byte for the end of its input: whatever follows is not read.
                if (open.empty()) return pos_ == s_.size() || s_[pos_] == '\0';
                if (take(',')) {
                    want_key = open.back() == '{';
                    break;
                }
                if (!take(open.back() == '{' ? '}' : ']')) return false;
                open.pop_back();
                scanner.leave();
            }
        }
    }

private:
    void space() { pos_ = skip_json_space(s_, pos_); }

    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // A string at pos_, checked as the parser checks it; token_ is left at its opening quote.
    bool string_token() {
        if (pos_ >= s_.size() || s_[pos_] != '"') return false;
        const std::size_t close = string_end(s_, pos_);
        if (close == std::string_view::npos || !valid_string_body(s_.substr(pos_ + 1, close - pos_ - 1))) return false;
        token_ = pos_;
        pos_ = close + 1;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?  An integer that fits 64 bits sets `count`
    // when it is not negative ("-0" is 0); anything else is a double, refused if it overflows.
    bool number(std::optional<std::uint64_t>& count) {
        const std::size_t start = pos_;
        const bool negative = take('-');
        if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
        }
        bool integer = true;
        if (take('.')) {
            integer = false;
            if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
            while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
        }
        if (take('e') || take('E')) {
            integer = false;
            if (!take('+')) (void)take('-');
            if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
            while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
        }
        const std::string_view token = s_.substr(start, pos_ - start);
        if (integer) {
            const std::string_view digits = token.substr(negative ? 1 : 0);
            // Up to 19 digits always fit; a 20-digit one may.
            if (negative) {
                if (digits == "0") count = 0;
                if (digits.size() <= 19) return true;  // fits a signed 64-bit integer or is at most 1e19: finite
            } else if (digits.size() <= 20) {
                std::uint64_t v = 0;
                bool fits = true;
                for (const char d : digits) {
                    const auto n = static_cast<std::uint64_t>(d - '0');
                    if (v > (UINT64_MAX - n) / 10) {
                        fits = false;
                        break;
                    }
                    v = v * 10 + n;
                }
                if (fits) count = v;
                return true;
            }
        }
        // A double: the parser refuses one that does not fit.
        std::string text(token);
        return std::isfinite(std::strtod(text.c_str(), nullptr));
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t token_ = 0;
    std::string key_;  // an unescaped key
};

// The scan of a payload, nothing when it is not valid JSON.
std::optional<EventScan> scan_valid(std::string_view payload) {
    Scanner scanner;
    if (!Reader(payload).read(scanner)) return std::nullopt;
    return scanner.result();
}

}  // namespace

EventScan scan_event(std::string_view payload) { return scan_valid(payload).value_or(EventScan{}); }

// The payload is the previous one (valid JSON) with only the text inside one string value
// changed, and that text is valid: the two read as the same tokens but for that value, whose
// text no count depends on.
bool StreamScanner::reads_as_previous(std::string_view payload) {
    const std::string_view before = previous_;
    if (!previous_valid_) return false;
    if (payload == before) return true;
    // Mostly the same string as last time changed: its opening quote is known, so the check is
    // two comparisons and the string itself.
    if (changed_open_ != std::string_view::npos && changed_open_ < payload.size() &&
        before.compare(0, changed_open_ + 1, payload.substr(0, changed_open_ + 1)) == 0 &&
        same_outside(payload, changed_open_)) {
        return true;
    }
    const std::size_t shorter = std::min(before.size(), payload.size());
    const auto prefix = static_cast<std::size_t>(
        std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(shorter), payload.begin()).first -
        before.begin());
    // Does the first difference lie inside a string of the previous payload, and where did it
    // open? Outside strings valid JSON has no quotes or backslashes of its own.
    bool in_string = false;
    std::size_t open = 0;
    for (std::size_t i = 0; i < prefix; ++i) {
        if (in_string) {
            if (before[i] == '\\') {
                ++i;
            } else if (before[i] == '"') {
                in_string = false;
            }
        } else if (before[i] == '"') {
            in_string = true;
            open = i;
        }
    }
    if (!in_string || !same_outside(payload, open)) return false;
    changed_open_ = open;
    return true;
}

// With the two payloads the same up to and including the quote at `open`, which opens a string
// value of the previous one: everything from that string's closing quote on is the same in both,
// the string is not a key, and its new text is valid.
bool StreamScanner::same_outside(std::string_view payload, std::size_t open) const {
    const std::string_view before = previous_;
    const std::size_t close_before = string_end(before, open), close_now = string_end(payload, open);
    if (close_before == std::string_view::npos || close_now == std::string_view::npos) return false;
    if (before.substr(close_before) != payload.substr(close_now)) return false;
    // A key: its text decides what follows it.
    const std::size_t next = skip_json_space(before, close_before + 1);
    if (next < before.size() && before[next] == ':') return false;
    return valid_string_body(payload.substr(open + 1, close_now - open - 1));
}

EventScan StreamScanner::scan(std::string_view payload) {
    if (!reads_as_previous(payload)) {
        const auto scanned = scan_valid(payload);
        previous_valid_ = scanned.has_value();
        previous_scan_ = scanned.value_or(EventScan{});
        changed_open_ = std::string_view::npos;
    }
    previous_.assign(payload);
    return previous_scan_;
}

}  // namespace tolvi::proxy
