/*
 * Takes coordinator events one by one and starts each accepted inference request as its own
 * coroutine, so a long answer does not hold up the next event. The shared InFlight ties the two
 * functions together: the loop counts requests in and their completion handlers count them out,
 * while wait_for_in_flight watches that count during a drain. Once a refusal is set there, new
 * requests are answered with it instead of being started.
 */
#include "serving/dispatch.h"

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/text.h"
#include "metrics/metrics.h"
#include "proxy/proxy.h"

namespace tolvi::serving {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> dispatch_events(coordinator::EventReceiver events, coordinator::OutboundSender outbound,
                                      proxy::Target target, std::shared_ptr<InFlight> in_flight) {
    auto ex = co_await asio::this_coro::executor;
    while (auto event = co_await events.receive()) {
        // Other events still reach the visit below while requests are refused. The refusal text is
        // copied, not moved, because later requests need it too.
        if (auto* request = std::get_if<coordinator::InferenceRequest>(&*event); request && in_flight->refusal) {
            metrics::Request tally;
            tally.finish(metrics::Outcome::Refused);
            protocol::ProviderMessage refusal = protocol::InferenceError{std::move(request->request_id),
                                                                         *in_flight->refusal, 503};
            co_await outbound.send(std::move(refusal));
            continue;
        }
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, coordinator::Connected>) {
                    log::main.info("Connected to coordinator");
                } else if constexpr (std::is_same_v<T, coordinator::Disconnected>) {
                    log::main.warn("Disconnected from coordinator");
                } else if constexpr (std::is_same_v<T, coordinator::InferenceRequest>) {
                    // Counted before the spawn, so a drain cannot see zero while a request is
                    // still waiting to start.
                    ++in_flight->running;
                    asio::co_spawn(ex,
                                   proxy::handle_inference_request(std::move(e.request_id), std::move(e.body), target,
                                                                   outbound),
                                   [in_flight](std::exception_ptr) {
                                       // Runs whether the request returned or threw, so the count
                                       // falls either way. The captured shared_ptr keeps the
                                       // counter alive even if the loop has already ended.
                                       if (--in_flight->running == 0) in_flight->idle.set(true);
                                   });
                } else {
                    log::main.info("Cancel request for {} (not yet implemented)", text::printable(e.request_id));
                }
            },
            *event);
    }
}

asio::awaitable<DrainEnd> wait_for_in_flight(InFlight& in_flight, asio::signal_set& signals,
                                             std::chrono::seconds limit) {
    if (in_flight.running == 0) co_return DrainEnd::Done;
    auto idle = in_flight.idle.observe();
    auto all_done = [&]() -> asio::awaitable<void> {
        while (in_flight.running > 0) co_await idle.changed();
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first to finish decides and the other waits are cancelled; the index follows the order
    // written, 0 for all done, 1 for the timer, 2 for a signal. Requests still running are not
    // cancelled here, since all_done merely watches their count.
    auto ended = co_await (all_done() || timer.async_wait(asio::use_awaitable) ||
                           signals.async_wait(asio::use_awaitable));
    if (ended.index() == 1) co_return DrainEnd::TimedOut;
    if (ended.index() == 2) co_return DrainEnd::Interrupted;
    co_return DrainEnd::Done;
}

}  // namespace tolvi::serving
