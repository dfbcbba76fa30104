// g++ 12 emits a crashing coroutine when the condition of an if/switch/while is an expression
// containing co_await and no local variable is in scope at that point, e.g.
//     asio::awaitable<bool> f() { if (!co_await ready()) co_return false; ... }
// Safe rewrite: bind the awaited value to a local first, or declare it in the condition,
//     const bool ok = co_await ready();  if (!ok) co_return false;
//     if (auto ok = co_await ready(); !ok) co_return false;
// (both are checked in fine_patterns.cpp).
#include "coroutine_harness.h"

asio::awaitable<int> number(int v) { co_await hop(); co_return v; }
asio::awaitable<bool> flag(bool b) { co_await hop(); co_return b; }

asio::awaitable<bool> if_condition() {
    if (co_await number(1) == 1) co_return true;
    co_return false;
}
asio::awaitable<bool> negated_if_after_other_await() {
    co_await hop();
    if (!co_await flag(true)) co_return false;
    co_return true;
}
asio::awaitable<bool> switch_condition() {
    switch (co_await number(2)) {
        case 2: co_return true;
        default: co_return false;
    }
}
asio::awaitable<bool> while_condition() {
    while (!co_await flag(true)) co_return false;
    co_return true;
}
asio::awaitable<bool> if_in_loop_block() {
    for (;;) {
        if (co_await number(1) == 1) co_return true;
    }
}
asio::awaitable<bool> check(const std::string& s) {
    if (co_await number(static_cast<int>(s.size())) == static_cast<int>(kLong.size())) co_return true;
    co_return false;
}
asio::awaitable<bool> only_parameters() { return check(kLong); }
struct Session {
    int expected = 3;
    asio::awaitable<bool> dispatch() {
        if (co_await number(3) == expected) co_return true;
        co_return false;
    }
};
asio::awaitable<bool> member_function() {
    Session s;
    co_return co_await s.dispatch();
}

int main(int argc, char** argv) {
    const Case cases[] = {
        {"if_condition", if_condition},
        {"negated_if_after_other_await", negated_if_after_other_await},
        {"switch_condition", switch_condition},
        {"while_condition", while_condition},
        {"if_in_loop_block", if_in_loop_block},
        {"only_parameters", only_parameters},
        {"member_function", member_function},
    };
    return run_cases(cases, argc, argv);
}
