#include "proxy/event_scan.h"

#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tolvi::proxy {

namespace {

using Json = nlohmann::json;

// Follows the parser's events along the only paths that matter:
//   top object -> "usage" object
//   top object -> "choices" array -> choice object -> "delta" object
// Every other container is stepped over by counting how deep inside it we are, so the state stays
// a few words however the payload nests.
//
// The results must match a parsed document, where a repeated key keeps its last value. So each
// occurrence of a key that matters first clears what an earlier occurrence left behind, and the
// value that follows decides afresh.
class Scanner final : public nlohmann::json_sax<Json> {
public:
    EventScan result() const { return {prompt_, completion_, deltas_}; }

    bool null() override { return value(Kind::Scalar); }
    bool boolean(bool) override { return value(Kind::Scalar); }
    bool number_integer(number_integer_t v) override {
        // Only "-0" arrives here non-negative; positive integers come as unsigned.
        return value(Kind::Scalar, v >= 0 ? std::optional(static_cast<std::uint64_t>(v)) : std::nullopt);
    }
    bool number_unsigned(number_unsigned_t v) override { return value(Kind::Scalar, v); }
    // Fractions, exponents and integers too big for 64 bits: never a token count.
    bool number_float(number_float_t, const string_t&) override { return value(Kind::Scalar); }
    bool string(string_t&) override { return value(Kind::String); }
    bool binary(binary_t&) override { return value(Kind::Scalar); }  // not produced by JSON text

    bool start_object(std::size_t) override { return value(Kind::Object); }
    bool start_array(std::size_t) override { return value(Kind::Array); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }

    bool key(string_t& k) override {
        // The parser hands over the key unescaped, so "us\u0061ge" is "usage" here.
        if (skip_ == 0) key_ = classify(k);
        return true;
    }

    // Returning false is what makes sax_parse report failure; the partial counts are then dropped.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind : std::uint8_t { Scalar, String, Object, Array };
    // The container we are directly inside, when it lies on one of the paths above.
    enum class Frame : std::uint8_t { Outside, Top, Usage, Choices, Choice, Delta };
    enum class Key : std::uint8_t { Other, Usage, Choices, PromptTokens, CompletionTokens, Delta, Content };

    static Key classify(std::string_view k) {
        if (k == "usage") return Key::Usage;
        if (k == "choices") return Key::Choices;
        if (k == "prompt_tokens") return Key::PromptTokens;
        if (k == "completion_tokens") return Key::CompletionTokens;
        if (k == "delta") return Key::Delta;
        if (k == "content") return Key::Content;
        return Key::Other;
    }

    // Every value, scalar or the start of a container, comes through here. `count` is set for an
    // integer that could stand as a token total.
    bool value(Kind kind, std::optional<std::uint64_t> count = std::nullopt) {
        const bool container = kind == Kind::Object || kind == Kind::Array;
        if (skip_ > 0) {
            if (container) ++skip_;
            return true;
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
                    if (kind == Kind::Object) enter = Frame::Usage;
                } else if (key == Key::Choices) {
                    deltas_ = 0;
                    if (kind == Kind::Array) enter = Frame::Choices;
                }
                break;
            case Frame::Usage:
                if (key == Key::PromptTokens) prompt_ = count;
                if (key == Key::CompletionTokens) completion_ = count;
                break;
            case Frame::Choices:
                if (kind == Kind::Object) {
                    has_content_ = false;
                    enter = Frame::Choice;
                }
                break;
            case Frame::Choice:
                if (key == Key::Delta) {
                    has_content_ = false;
                    if (kind == Kind::Object) enter = Frame::Delta;
                }
                break;
            case Frame::Delta:
                if (key == Key::Content) has_content_ = kind == Kind::String;
                break;
        }
        if (enter != Frame::Outside) {
            frame_ = enter;
        } else if (container) {
            ++skip_;
        }
        return true;
    }

    bool leave() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        switch (frame_) {
            case Frame::Outside:  // unreachable: the parser balances containers
            case Frame::Top: frame_ = Frame::Outside; break;
            case Frame::Usage:
            case Frame::Choices: frame_ = Frame::Top; break;
            case Frame::Choice:
                // A choice counts once, by the "delta" it ends up with.
                if (has_content_) ++deltas_;
                frame_ = Frame::Choices;
                break;
            case Frame::Delta: frame_ = Frame::Choice; break;
        }
        return true;
    }

    Frame frame_ = Frame::Outside;
    std::size_t skip_ = 0;  // how many containers deep we are below frame_ in ones that don't matter
    Key key_ = Key::Other;  // the key just read, waiting for its value
    bool has_content_ = false;  // the current choice's "delta" holds a string "content"
    std::optional<std::uint64_t> prompt_;
    std::optional<std::uint64_t> completion_;
    std::uint64_t deltas_ = 0;
};

}  // namespace

EventScan scan_event(std::string_view payload) {
    Scanner scanner;
    // Strict: anything but whitespace after the value makes the whole payload invalid.
    if (!Json::sax_parse(payload, &scanner, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false)) {
        return {};
    }
    return scanner.result();
}

}  // namespace tolvi::proxy
