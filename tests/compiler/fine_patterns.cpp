// Coroutine patterns that every supported compiler (g++ 12 included) compiles correctly, next to
// the safe rewrites that the other programs in this folder recommend. Expected correct everywhere.
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "coroutine_harness.h"

using namespace asio::experimental::awaitable_operators;

// Holds a string whose size the checks read back, next to a Counted member. Keep the constructor:
// without it this would become an aggregate like Payload, and the Tracked temporaries below would
// exercise a different pattern.
class Tracked {  // has a constructor, so it is not an aggregate
public:
    explicit Tracked(std::string s) : s(std::move(s)) {}
    std::string s;
    Counted counted;
};
struct Payload {  // an aggregate, only ever created in a statement of its own here
    std::string text;
    Counted counted{};
};
using Headers = std::vector<std::pair<std::string, std::string>>;
using Channel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// A macro, so that each use is the literal itself and its conversion to std::string or
// std::string_view happens inside the awaiting statement.
#define LITERAL "a literal longer than the small-string buffer"
// The string_view stops at the terminating null, so this equals the size of a std::string built
// from the literal.
constexpr std::size_t kLiteral = std::string_view(LITERAL).size();
// A constant: dynamic initialisation here could run before kLong is built.
constexpr std::size_t n = kLongText.size();

Tracked make_tracked(std::string s) { return Tracked(std::move(s)); }
// Returns a copy, so nested calls such as id(id(x)) create a fresh temporary at each level.
std::string id(const std::string& s) { return s; }

// This and the next coroutines read their parameter after hop(), so a wrong size shows an argument
// that did not survive until then. Here the string is a parameter by value and lives in the
// coroutine's own frame.
asio::awaitable<std::size_t> str_value(std::string s) { co_await hop(); co_return s.size(); }
// The frame holds just a reference. A temporary argument lives until the end of the caller's full
// expression, so the call has to be awaited in the same statement that creates it.
asio::awaitable<std::size_t> str_cref(const std::string& s) { co_await hop(); co_return s.size(); }
// Nothing is moved out of s; the rvalue reference depends on the caller's object just as the const
// reference does.
asio::awaitable<std::size_t> str_rref(std::string&& s) { co_await hop(); co_return s.size(); }
asio::awaitable<std::size_t> str_view(std::string_view s) { co_await hop(); co_return s.size(); }
asio::awaitable<std::size_t> obj_value(Tracked t) { co_await hop(); co_return t.s.size(); }
asio::awaitable<std::size_t> obj_cref(const Tracked& t) { co_await hop(); co_return t.s.size(); }
asio::awaitable<std::size_t> obj_rref(Tracked&& t) { co_await hop(); co_return t.s.size(); }
asio::awaitable<std::size_t> payload_value(Payload p) { co_await hop(); co_return p.text.size(); }
asio::awaitable<std::size_t> payload_cref(const Payload& p) { co_await hop(); co_return p.text.size(); }
// Returns the length of url plus the lengths of each key and value. The appending changes the
// coroutine's own copy of url.
asio::awaitable<std::size_t> get(std::string url, Headers headers = {}) {
    co_await hop();
    for (const auto& [k, v] : headers) url += k + v;
    co_return url.size();
}
asio::awaitable<std::size_t> header(std::pair<std::string, std::string> h) { co_await hop(); co_return h.first.size() + h.second.size(); }
// An engaged extra adds 1 and std::nullopt adds 0, whatever the string inside holds.
asio::awaitable<std::size_t> serve(std::string model, std::optional<std::string> extra) { co_await hop(); co_return model.size() + extra.has_value(); }
// f is kept by value in the frame and called inline after hop(), on whatever thread resumes the
// coroutine.
template <class F>
asio::awaitable<std::size_t> run_blocking(F f) { co_await hop(); co_return f(); }
asio::awaitable<int> number(int v) { co_await hop(); co_return v; }
asio::awaitable<bool> flag(bool b) { co_await hop(); co_return b; }
asio::awaitable<Tracked> fetch_text(std::string s) { co_await hop(); co_return Tracked(std::move(s)); }
// Waits an hour unless cancelled, so in a || race the other operand is expected to finish first
// and cancel this one.
asio::awaitable<void> never() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
}
// Like a queue receiver: the next item, or nothing once the channel is closed and drained.
asio::awaitable<std::optional<Tracked>> receive(Channel& ch) {
    // as_tuple delivers the error as a value; with plain use_awaitable a closed channel would
    // throw here instead of ending the caller's loop.
    auto [ec, v] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return Tracked(std::move(v));
}
// Holds the channel by reference and is spawned detached, so the consumer must keep the channel
// alive and read until it is closed. The close after the last send is what ends the receiving
// loops.
asio::awaitable<void> produce(Channel& ch, int count) {
    // A send waits while the buffer is full, so count may exceed the channel's capacity. The empty
    // error code marks the item as a success for receive().
    for (int i = 0; i < count; ++i) co_await ch.async_send({}, kLong + std::to_string(i), asio::use_awaitable);
    ch.close();
}
// No locals besides the condition's own declaration.
asio::awaitable<void> drain(Channel& ch, std::string& out) {
    while (auto v = co_await receive(ch)) out += v->s.back();
}
asio::awaitable<bool> init_statement_conditions() {
    if (auto v = co_await number(1); v != 1) co_return false;
    switch (auto v = co_await number(2); v) {
        case 2: co_return true;
        default: co_return false;
    }
}
asio::awaitable<bool> local_before_condition() {
    const bool ok = co_await flag(true);
    if (!ok) co_return false;
    co_return true;
}

asio::awaitable<bool> class_temporary_arguments() {
    auto a = co_await str_value(std::string(kLong));
    auto b = co_await str_cref(std::string(kLong));
    auto c = co_await str_rref(std::string(kLong));
    auto d = co_await obj_value(Tracked(kLong));
    // Because Tracked is not an aggregate, these braces call its constructor.
    auto e = co_await obj_cref(Tracked{kLong});
    auto f = co_await obj_rref(Tracked(kLong));
    co_return a == n && b == n && c == n && d == n && e == n && f == n;
}
asio::awaitable<bool> nested_calls() {
    auto a = co_await obj_cref(make_tracked(std::string(kLong)));
    auto b = co_await str_cref(id(id(std::string(kLong))));
    auto c = co_await str_cref(kLong + "\n\n");
    co_return a == n && b == n && c == n + 2;
}
asio::awaitable<bool> string_literals() {
    auto a = co_await str_value(LITERAL);
    auto b = co_await str_cref(LITERAL);
    auto c = co_await str_rref(LITERAL);
    auto d = co_await str_view(LITERAL);
    auto e = co_await str_cref(std::string(LITERAL) + kLong);
    co_return a == kLiteral && b == kLiteral && c == kLiteral && d == kLiteral && e == kLiteral + n;
}
// The comparison is part of the same full expression as the await, so the temporary arguments are
// still alive when the result is compared.
asio::awaitable<bool> co_return_co_await() { co_return co_await obj_value(make_tracked(id(kLong))) == n; }
asio::awaitable<bool> default_pair_and_nullopt_arguments() {
    auto a = co_await get(kLong);
    auto b = co_await serve(kLong, std::nullopt);
    // The braces build a std::pair, not a std::initializer_list. The key has 17 characters, hence
    // 17 + n below.
    auto c = co_await header({"X-Provider-Wallet", kLong});
    co_return a == n && b == n && c == 17 + n;
}
asio::awaitable<bool> awaitable_operators_with_temporaries() {
    // The result is a variant whose index tells which operand finished; index 0 is obj_cref. The
    // Tracked temporary lives until the whole combined await is done.
    auto a = co_await (obj_cref(Tracked(kLong)) || never());
    auto [b, c] = co_await (str_value(kLong + "x") && str_rref(std::string(LITERAL)));
    co_return a.index() == 0 && std::get<0>(a) == n && b == n + 1 && c == kLiteral;
}
asio::awaitable<bool> while_declaration() {
    Channel ch(co_await asio::this_coro::executor, 2);
    asio::co_spawn(ch.get_executor(), produce(ch, 20), asio::detached);
    int seen = 0;
    std::size_t bytes = 0;
    while (auto v = co_await receive(ch)) {
        ++seen;
        bytes += v->s.size();
    }
    // Items 0 to 9 add one digit each and items 10 to 19 add two, so the digits come to 10 + 2 *
    // 10 bytes on top of 20 * n.
    co_return seen == 20 && bytes == 20 * n + 10 + 2 * 10;
}
asio::awaitable<bool> while_declaration_without_other_locals() {
    Channel ch(co_await asio::this_coro::executor, 1);
    asio::co_spawn(ch.get_executor(), produce(ch, 5), asio::detached);
    std::string last_chars;
    co_await drain(ch, last_chars);
    // drain() keeps the last character of each item, which is its whole number only while the
    // count stays at 10 or below.
    co_return last_chars == "01234";
}
asio::awaitable<bool> scalar_conditional() {
    bool c = false;
    int a = c ? co_await number(1) : co_await number(2);
    int b = (co_await flag(true)) ? 1 : 0;
    // Both arms are std::size_t, so the conditional yields a scalar. With c false the awaiting arm
    // is the one taken.
    std::size_t d = !c ? co_await str_cref(kLong) : std::size_t(0);
    std::string e;
    e += (co_await flag(false)) ? "up" : "down";
    co_return a == 2 && b == 1 && d == n && e == "down";
}
// The rewrites recommended by aggregate_temporary.cpp, conditional_await.cpp,
// await_in_condition_without_locals.cpp and init_list_in_await.cpp.
asio::awaitable<bool> named_aggregate_and_lambda() {
    Payload p{kLong};
    // Must come before the next statement, which moves p's text away.
    auto a = co_await payload_cref(p);
    auto b = co_await payload_value(std::move(p));
    // The Payload is created in the capture, in a statement without co_await; the next one just
    // moves the finished lambda.
    auto f = [q = Payload{kLong}] { return q.text.size(); };
    auto c = co_await run_blocking(std::move(f));
    co_return a == n && b == n && c == n;
}
asio::awaitable<bool> if_else_for_class_result() {
    bool c = false;
    // Tracked has no default constructor, so r starts with an empty string and the chosen branch
    // assigns over it.
    Tracked r("");
    if (c) r = co_await fetch_text(kLong + "1");
    else r = co_await fetch_text(kLong + "2");
    co_return r.s == kLong + "2";
}
asio::awaitable<bool> condition_rewrites_without_other_locals() {
    // The && here joins two bools, not two awaitables: the second check is started only if the
    // first returned true.
    co_return co_await init_statement_conditions() && co_await local_before_condition();
}
asio::awaitable<bool> named_braced_list() {
    // The outer braces are the list and the inner ones its single pair. With kLong as the url,
    // get() then returns n + 17 + n.
    Headers h{{"X-Provider-Wallet", kLong}};
    auto r = co_await get(kLong, std::move(h));
    co_return r == 2 * n + 17;
}

int main(int argc, char** argv) {
    // A new pattern runs only once it is listed here, as its name and its coroutine function.
    const Case cases[] = {
        {"class_temporary_arguments", class_temporary_arguments},
        {"nested_calls", nested_calls},
        {"string_literals", string_literals},
        {"co_return_co_await", co_return_co_await},
        {"default_pair_and_nullopt_arguments", default_pair_and_nullopt_arguments},
        {"awaitable_operators_with_temporaries", awaitable_operators_with_temporaries},
        {"while_declaration", while_declaration},
        {"while_declaration_without_other_locals", while_declaration_without_other_locals},
        {"scalar_conditional", scalar_conditional},
        {"named_aggregate_and_lambda", named_aggregate_and_lambda},
        {"if_else_for_class_result", if_else_for_class_result},
        {"condition_rewrites_without_other_locals", condition_rewrites_without_other_locals},
        {"named_braced_list", named_braced_list},
    };
    return run_cases(cases, argc, argv);
}
