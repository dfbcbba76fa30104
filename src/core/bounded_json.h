// JSON from outside the node (request bodies, coordinator frames, the inference server's answers,
// files and tool output), read once under limits on its size and nesting, before anything copies or
// walks the document.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tolvi::bounded_json {

// Copying a document, writing it out and comparing it recurse once per level of nesting, so arrays
// and objects nested deeper than this are refused while the text is read.
inline constexpr std::size_t kMaxDepth = 256;

struct Limits {
    std::size_t max_bytes;
    std::size_t max_depth = kMaxDepth;
};

// Why a text was not read.
struct Refusal {
    enum class Kind { TooLarge, TooDeep, Malformed };
    Kind kind = Kind::Malformed;
    // For a malformed text, nlohmann's message as its exception says it, with the
    // "[json.exception.parse_error.N] " prefix and the line and column.
    std::string what;
    bool after_value = false;  // the fault follows a complete value: trailing characters
};

// What a refusal says: "larger than N bytes", "nested deeper than N levels", or the parser's message
// without its prefix.
std::string describe(const Refusal& refusal, const Limits& limits);

// A SAX handler that passes every event on to `Sink` (nlohmann's DOM builder, or its acceptor) and
// stops the reading at the first array or object past the depth limit. A handler that needs more
// (the coordinator's decoder watches the top-level keys) derives from it and hides what it extends.
template <class J, class Sink>
class LimitedReader {
public:
    template <class... Args>
    explicit LimitedReader(std::size_t max_depth, Args&&... sink_args)
        : sink_(std::forward<Args>(sink_args)...), max_depth_(max_depth) {}

    bool null() { return scalar(sink_.null()); }
    bool boolean(bool v) { return scalar(sink_.boolean(v)); }
    bool number_integer(typename J::number_integer_t v) { return scalar(sink_.number_integer(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return scalar(sink_.number_unsigned(v)); }
    bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
        return scalar(sink_.number_float(v, s));
    }
    bool string(typename J::string_t& v) { return scalar(sink_.string(v)); }
    bool binary(typename J::binary_t& v) { return scalar(sink_.binary(v)); }
    bool start_object(std::size_t len) { return enter() && sink_.start_object(len); }
    bool key(typename J::string_t& k) { return sink_.key(k); }
    bool end_object() { return close(sink_.end_object()); }
    bool start_array(std::size_t len) { return enter() && sink_.start_array(len); }
    bool end_array() { return close(sink_.end_array()); }

    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        refusal_ = Refusal{Refusal::Kind::Malformed, ex.what(), complete_};
        failed_ = true;
        return sink_.parse_error(position, token, ex);
    }

    // Set once the reading stopped (or the parser refused the text).
    bool failed() const { return failed_; }
    const Refusal& refusal() const { return refusal_; }
    // The nesting of the value being read: 1 inside the top-level array or object.
    std::size_t depth() const { return depth_; }

private:
    bool enter() {
        if (++depth_ <= max_depth_) return true;
        refusal_ = Refusal{Refusal::Kind::TooDeep, {}, false};
        failed_ = true;
        return false;
    }
    bool scalar(bool ok) {
        if (depth_ == 0) complete_ = true;
        return ok;
    }
    bool close(bool ok) {
        if (--depth_ == 0) complete_ = true;
        return ok;
    }

    Sink sink_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool complete_ = false;  // the top-level value has ended; anything after it is trailing
    bool failed_ = false;
    Refusal refusal_;
};

// The document the text holds, or why it was refused. The size is checked before the reading, the
// nesting while it reads.
template <class J>
std::expected<J, Refusal> parse(std::string_view text, const Limits& limits) {
    if (text.size() > limits.max_bytes) return std::unexpected(Refusal{Refusal::Kind::TooLarge, {}, false});
    J root;
    LimitedReader<J, nlohmann::detail::json_sax_dom_parser<J>> reader(limits.max_depth, root, false);
    const bool ok = J::sax_parse(text.begin(), text.end(), &reader);
    if (!ok || reader.failed()) return std::unexpected(reader.refusal());
    return root;
}

// Whether the text is one JSON value within the limits, read without building a document.
std::expected<void, Refusal> check(std::string_view text, const Limits& limits);

}  // namespace tolvi::bounded_json
