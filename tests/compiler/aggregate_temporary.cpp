// g++ 12 destroys twice an aggregate-initialised temporary (T{...}, T(...) of an aggregate, or a
// lambda closure with captures) created in a full-expression that contains co_await, e.g.
//     co_await send(Payload{text});
// Safe rewrite: create the object in a statement of its own and pass it on,
//     Payload p{text};
//     co_await send(std::move(p));
// or give the type a constructor (class temporaries are fine, see fine_patterns.cpp).
#include <array>
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "coroutine_harness.h"

using namespace asio::experimental::awaitable_operators;

struct Payload {  // an aggregate: no user-declared constructor
    std::string text;
    Counted counted{};
};
struct Heartbeat {  // like a message sent with every field defaulted
    int status = 0;
    std::optional<std::string> active_model;
    Counted counted{};
};
using Message = std::variant<Payload, Heartbeat>;

std::string encode(const Message& m) { return m.index() == 0 ? std::get<0>(m).text : "heartbeat"; }
std::size_t size_of(const Payload& p) { return p.text.size(); }

asio::awaitable<std::size_t> by_value(Payload p) { co_await hop(); co_return p.text.size(); }
asio::awaitable<std::size_t> by_const_ref(const Payload& p) { co_await hop(); co_return p.text.size(); }
asio::awaitable<std::size_t> by_rvalue_ref(Payload&& p) { co_await hop(); co_return p.text.size(); }
asio::awaitable<std::size_t> send_text(std::string text) { co_await hop(); co_return text.size(); }
asio::awaitable<std::size_t> emit(Message m) { co_await hop(); co_return encode(m).size(); }
asio::awaitable<std::size_t> number(std::size_t n) { co_await hop(); co_return n; }
template <class F>
asio::awaitable<std::size_t> run_blocking(F f) { co_await hop(); co_return f(); }
asio::awaitable<std::size_t> total(std::array<Payload, 2> ps) { co_await hop(); co_return ps[0].text.size() + ps[1].text.size(); }
asio::awaitable<void> never() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
}

// A constant: dynamic initialisation here could run before kLong is built.
constexpr std::size_t n = kLongText.size();

asio::awaitable<bool> by_value_param() { co_return co_await by_value(Payload{kLong}) == n; }
asio::awaitable<bool> const_ref_param() { auto r = co_await by_const_ref(Payload{kLong}); co_return r == n; }
asio::awaitable<bool> rvalue_ref_param() { auto r = co_await by_rvalue_ref(Payload{kLong}); co_return r == n; }
asio::awaitable<bool> paren_aggregate_init() { auto r = co_await by_const_ref(Payload(kLong)); co_return r == n; }
asio::awaitable<bool> nested_in_argument() { auto r = co_await send_text(encode(Payload{kLong})); co_return r == n; }
asio::awaitable<bool> empty_braces_nested() { auto r = co_await send_text(encode(Heartbeat{})); co_return r == 9; }
asio::awaitable<bool> converted_to_variant() { auto r = co_await emit(Payload{kLong}); co_return r == n; }
asio::awaitable<bool> outside_the_operand() { auto r = size_of(Payload{kLong}) + co_await number(1); co_return r == n + 1; }
asio::awaitable<bool> std_array() { auto r = co_await total(std::array<Payload, 2>{Payload{kLong}, Payload{"x"}}); co_return r == n + 1; }
asio::awaitable<bool> awaitable_operator_or() {
    auto r = co_await (by_const_ref(Payload{kLong}) || never());
    co_return r.index() == 0 && std::get<0>(r) == n;
}
asio::awaitable<bool> capturing_lambda_argument() {
    Payload p{kLong};
    auto r = co_await run_blocking([p] { return p.text.size(); });
    co_return r == n;
}
asio::awaitable<bool> invoked_capturing_lambda() {
    Payload p{kLong};
    auto r = co_await [p]() -> asio::awaitable<std::size_t> { co_await hop(); co_return p.text.size(); }();
    co_return r == n;
}

int main(int argc, char** argv) {
    const Case cases[] = {
        {"by_value_param", by_value_param},
        {"const_ref_param", const_ref_param},
        {"rvalue_ref_param", rvalue_ref_param},
        {"paren_aggregate_init", paren_aggregate_init},
        {"nested_in_argument", nested_in_argument},
        {"empty_braces_nested", empty_braces_nested},
        {"converted_to_variant", converted_to_variant},
        {"outside_the_operand", outside_the_operand},
        {"std_array", std_array},
        {"awaitable_operator_or", awaitable_operator_or},
        {"capturing_lambda_argument", capturing_lambda_argument},
        {"invoked_capturing_lambda", invoked_capturing_lambda},
    };
    return run_cases(cases, argc, argv);
}
