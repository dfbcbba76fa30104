#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/network.h"
#include "core/bounded_json.h"
#include "net/http_client.h"
#include "wallet/wallet.h"

namespace tolvi::commands {
namespace {

Result<nlohmann::json> parse_body(const std::string& body) {
    // read_all's own limit on the body.
    constexpr bounded_json::Limits kLimits{.max_bytes = 64u << 20};
    auto parsed = bounded_json::parse<nlohmann::json>(body, kLimits);
    if (parsed) return std::move(*parsed);
    const auto& why = parsed.error();
    const std::string what = why.kind == bounded_json::Refusal::Kind::Malformed ? why.what
                                                                                : bounded_json::describe(why, kLimits);
    return fail(Error(what).context("error decoding response body"));
}

}  // namespace

boost::asio::awaitable<Status> cmd_earnings(std::string coordinator) {
    fmt::print("Tolvi Earnings\n\n");
    std::fflush(stdout);
    // Loaded before any request, so the address is shown even when the coordinator is offline; the
    // balance request needs it too.
    auto wallet = wallet::Wallet::load_or_create();
    if (!wallet) co_return fail(std::move(wallet.error()));
    fmt::print("Wallet: {}\n\n", wallet->address);

    auto client = net::HttpClient::create({.timeout = std::chrono::seconds(5)});
    if (!client) co_return fail(std::move(client.error()));

    auto health = co_await client->get(coordinator + "/health");
    if (!health || !health->success()) {
        fmt::print("Coordinator: offline or unreachable ({})\n\n", coordinator);
        fmt::print("Cannot fetch earnings while coordinator is offline.\n");
        co_return Status{};
    }
    auto health_body = co_await health->read_all();
    if (!health_body) co_return fail(std::move(health_body.error()));
    auto health_json = parse_body(*health_body);
    if (!health_json) co_return fail(std::move(health_json.error()));
    // Stays "null" when the body is not an object or lacks the member; otherwise the value is
    // printed as its JSON text.
    std::string providers = "null";
    if (health_json->is_object()) {
        if (auto it = health_json->find("providers"); it != health_json->end()) providers = it->dump();
    }
    fmt::print("Coordinator: online ({} providers connected)\n", providers);

    // gcc12-coroutine: the header list is built before the co_await statement.
    net::Headers headers;
    headers.emplace_back("X-Provider-Wallet", wallet->address);
    auto balance = co_await client->get(coordinator + "/v1/payments/balance", std::move(headers));
    fmt::print("\n");
    // A transport error and a non-success status are treated alike here.
    if (balance && balance->success()) {
        auto body = co_await balance->read_all();
        if (!body) co_return fail(std::move(body.error()));
        auto json = parse_body(*body);
        if (!json) co_return fail(std::move(json.error()));
        // The two fields are read independently: one that is missing or of the wrong type keeps
        // its default without affecting the other.
        std::string usd = "0.000000";
        long long micro = 0;
        if (json->is_object()) {
            if (auto it = json->find("balance_usd"); it != json->end() && it->is_string()) usd = it->get<std::string>();
            if (auto it = json->find("balance_micro_usd"); it != json->end()) {
                // is_number_integer is also true for unsigned values, and the parser stores
                // non-negative integers as unsigned, hence the two branches. -250 takes the first
                // and 1500000 the second. 9223372036854775808 is one above the long long maximum,
                // so it is not converted and micro stays 0, as it does for a fraction such as 1.5.
                if (it->is_number_integer() && !it->is_number_unsigned()) {
                    micro = it->get<long long>();
                } else if (it->is_number_unsigned() &&
                           it->get<unsigned long long>() <=
                               static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
                    micro = static_cast<long long>(it->get<unsigned long long>());
                }
            }
        }
        fmt::print("Earnings:\n  Balance:    ${}\n  Micro-USD:  {}\n", usd, micro);
    } else {
        fmt::print("Earnings: not yet available\n");
        fmt::print("  Earnings accumulate as you serve inference requests.\n");
        fmt::print("  The coordinator credits your wallet after each job.\n");
    }
    fmt::print("\nPayout: earnings are settled to your wallet address\n");
    fmt::print("  via Stripe (USD) or Tempo blockchain (pathUSD).\n");
    co_return Status{};
}

}  // namespace tolvi::commands
