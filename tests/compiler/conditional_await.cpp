// g++ 12 miscompiles a co_await anywhere in a ?: expression whose result has a class type (a
// use-after-free of the result), e.g.
//     result = streaming ? co_await stream() : co_await plain();
// Safe rewrite: an if/else with one co_await per branch,
//     if (streaming) result = co_await stream(); else result = co_await plain();
// A ?: with a scalar result (int, bool, const char*) is fine, see fine_patterns.cpp.
#include <expected>

#include "coroutine_harness.h"

class Text {  // not an aggregate, so only the ?: is under test here
public:
    explicit Text(std::string s) : s(std::move(s)) {}
    std::string s;
    Counted counted;
};
using Status = std::expected<void, Text>;

asio::awaitable<std::string> fetch(std::string s) { co_await hop(); co_return s; }
asio::awaitable<Text> fetch_text(std::string s) { co_await hop(); co_return Text(std::move(s)); }
asio::awaitable<bool> flag(bool b) { co_await hop(); co_return b; }
asio::awaitable<Status> streaming_request() { co_await hop(); co_return std::unexpected(Text(kLong + "stream")); }
asio::awaitable<Status> plain_request() { co_await hop(); co_return std::unexpected(Text(kLong + "plain")); }
asio::awaitable<Text> pick(bool c) { co_return c ? co_await fetch_text(kLong + "1") : co_await fetch_text(kLong + "2"); }

asio::awaitable<bool> string_both_arms_assign() {
    std::string r;
    bool c = true;
    r = c ? co_await fetch(kLong + "1") : co_await fetch(kLong + "2");
    co_return r == kLong + "1";
}
asio::awaitable<bool> string_both_arms_init() {
    bool c = false;
    std::string r = c ? co_await fetch(kLong + "1") : co_await fetch(kLong + "2");
    co_return r == kLong + "2";
}
asio::awaitable<bool> string_one_arm() {
    bool c = true;
    std::string r = c ? co_await fetch(kLong) : std::string("none");
    co_return r == kLong;
}
asio::awaitable<bool> await_in_condition_only() {
    std::string r = co_await flag(true) ? kLong + "1" : kLong + "2";
    co_return r == kLong + "1";
}
asio::awaitable<bool> class_both_arms() {
    bool c = true;
    Text r = c ? co_await fetch_text(kLong + "1") : co_await fetch_text(kLong + "2");
    co_return r.s == kLong + "1";
}
asio::awaitable<bool> co_return_conditional() {
    Text r = co_await pick(false);
    co_return r.s == kLong + "2";
}
asio::awaitable<bool> expected_status() {
    bool streaming = true;
    Status result;
    result = streaming ? co_await streaming_request() : co_await plain_request();
    co_return !result && result.error().s == kLong + "stream";
}

int main(int argc, char** argv) {
    const Case cases[] = {
        {"string_both_arms_assign", string_both_arms_assign},
        {"string_both_arms_init", string_both_arms_init},
        {"string_one_arm", string_one_arm},
        {"await_in_condition_only", await_in_condition_only},
        {"class_both_arms", class_both_arms},
        {"co_return_conditional", co_return_conditional},
        {"expected_status", expected_status},
    };
    return run_cases(cases, argc, argv);
}
