/*
 * Runs the coordinator's end of provider WebSocket connections, and the /dev/ HTTP switches that
 * push frames down them or stall them. After the handshake a connection is served by two
 * coroutines that share one Provider: serve_provider reads and owns the cleanup, while
 * write_frames drains the outbox that enqueue fills. Text frames go through handle_text, which
 * records registrations and hands answers for chat requests to the relay with deliver. When
 * reading ends, provider_gone tells the relay that waiting requests have lost their provider. The
 * map, counters and queues have no locks, so all of this has to run on one thread.
 */
#include "providers.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <limits>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay.h"

namespace devcoord {

namespace websocket = beast::websocket;
using json = nlohmann::json;

// The payload matters to Text, Binary and Ping; the writer ignores it for Close, Drop and Mute.
// Those three share the queue with real frames so that they take effect only after what was queued
// before them.
struct Outgoing {
    FrameKind kind;
    std::string payload;
};

struct Provider {
    // Members are initialised in declaration order, so ws has to stay declared before the three
    // timers, which take their executor from it.
    Provider(int id, beast::tcp_stream stream)
        : id(id),
          ws(std::move(stream)),
          wake(ws.get_executor(), asio::steady_timer::time_point::max()),
          close_done(ws.get_executor(), asio::steady_timer::time_point::max()),
          resume(ws.get_executor(), asio::steady_timer::time_point::max()) {}

    // Stays 0 until the handshake succeeds; serve_provider then assigns the real number.
    int id;
    websocket::stream<beast::tcp_stream> ws;
    std::deque<Outgoing> outbox;
    // Never expires; cancelling it is how the writer is woken for new frames or the end.
    asio::steady_timer wake;
    // Beast aborts the pending read when our close frame goes out and finishes the closing
    // handshake inside async_close; the reader waits on this before it reports the end.
    asio::steady_timer close_done;
    // True only while the writer is inside async_close; the reader's final wait loops on it.
    bool closing = false;
    // Outcome of our own async_close, empty if no Close was carried out. It lets disconnect_reason
    // tell a read aborted by our close from one aborted for another reason.
    std::optional<beast::error_code> close_result;
    // Cleared by the reader during cleanup; the writer takes it as the signal to return.
    bool open = true;
    // Set before the socket is shut down, so the end is reported as "dropped" whatever error the
    // read then returns.
    bool dropped = false;
    bool muted = false;  // reads nothing more, so pings go unanswered; the connection stays open
    // Reads nothing more until resumed: what the provider sends waits in the socket buffers.
    bool paused = false;
    asio::steady_timer resume;  // never expires; cancelled by /dev/resume
    std::optional<std::string> registration;  // the register frame's text, as received
    std::uint64_t registered_seq = 0;         // 0 until registered; larger is more recent
};

namespace {

// Holds connections whose handshake succeeded, until their reader ends. The ordered map makes
// /dev/providers list them by ascending id.
std::map<int, std::shared_ptr<Provider>> connected;
int next_id = 0;
// Counts accepted register frames, not providers: a provider that registers twice uses up two
// numbers and becomes the most recent again.
std::uint64_t next_registration = 0;

// Large enough for the "huge frame" tests; Beast's default would cut at 16 MiB.
constexpr std::uint64_t kMaxMessage = 64ull * 1024 * 1024;

// The only place that writes data, ping or close frames after the handshake. Beast allows just one
// such write at a time, so other code must go through enqueue. Once open is false the writer
// returns, even if frames are still queued.
asio::awaitable<void> write_frames(std::shared_ptr<Provider> p) {
    while (true) {
        while (p->outbox.empty() && p->open) co_await p->wake.async_wait(kTuple);
        if (!p->open) co_return;
        // Moved into this coroutine's frame because the async write only refers to the bytes,
        // which must stay alive until it completes.
        Outgoing out = std::move(p->outbox.front());
        p->outbox.pop_front();
        beast::error_code ec;
        switch (out.kind) {
            case FrameKind::Text:
            case FrameKind::Binary: {
                // The text or binary choice sticks to the stream, so it is set again for each data
                // frame; otherwise a text frame after a binary one would go out as binary.
                p->ws.text(out.kind == FrameKind::Text);
                auto [wec, n] = co_await p->ws.async_write(asio::buffer(out.payload), kTuple);
                ec = wec;
                break;
            }
            case FrameKind::Ping: {
                // ping_data holds at most 125 bytes. dev_endpoint checks that before queuing;
                // enqueue itself does not.
                auto [wec] = co_await p->ws.async_ping(websocket::ping_data(out.payload.data(), out.payload.size()),
                                                       kTuple);
                ec = wec;
                break;
            }
            case FrameKind::Close: {
                // Must be set before async_close starts: the reader's pending read is aborted
                // meanwhile, and the reader looks at this flag to know that it has to wait.
                p->closing = true;
                auto [wec] = co_await p->ws.async_close(websocket::close_code::normal, kTuple);
                p->closing = false;
                // The flag and the result are both in place before the cancel, so the woken reader
                // leaves its loop and finds the result for its message.
                p->close_result = wec;
                p->close_done.cancel();
                ec = wec;
                break;
            }
            case FrameKind::Mute: {
                // Set before the cancel, so that the reader sees it when its read returns with an
                // error and does not take that error for the end of the connection.
                p->muted = true;
                say(fmt::format("muted #{}", p->id));
                // The pending read ends; the reader then stops reading for good.
                beast::get_lowest_layer(p->ws).socket().cancel(ec);
                // The outcome of the cancel is not a send result, so it is cleared to keep "send
                // failed" from being printed below. Drop does the same.
                ec = {};
                break;
            }
            case FrameKind::Drop: {
                // Ends the TCP connection with no WebSocket close frame, so the provider sees the
                // stream break off.
                p->dropped = true;
                auto& tcp_layer = beast::get_lowest_layer(p->ws);
                tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ec);
                tcp_layer.close();
                ec = {};
                break;
            }
        }
        // A failed send is only printed. The loop goes on, because ending the connection is the
        // reader's job, and errors that arrive after that end are not worth a line.
        if (ec && p->open) say(fmt::format("send failed #{}: {}", p->id, ec.message()));
    }
}

// Returns the first problem found, or nothing when the frame is acceptable. The caller must
// already know that m is an object. Optional members are checked only if present, and null counts
// as present: {"public_key": null} is refused as not a string.
std::optional<std::string> register_problem(const json& m) {
    auto need = [&](const char* key, json::value_t type, const char* what) -> std::optional<std::string> {
        // Looked up first because operator[] on a const json must not be given a missing key.
        if (!m.contains(key)) return fmt::format("missing \"{}\"", key);
        if (m[key].type() != type) return fmt::format("\"{}\" is not {}", key, what);
        return std::nullopt;
    };
    if (auto p = need("hardware", json::value_t::object, "an object")) return p;
    if (auto p = need("models", json::value_t::array, "an array")) return p;
    if (auto p = need("backend", json::value_t::string, "a string")) return p;
    for (const char* key : {"public_key", "wallet_address"})
        if (m.contains(key) && !m[key].is_string()) return fmt::format("\"{}\" is not a string", key);
    for (const char* key : {"prefill_tps", "decode_tps"})
        if (m.contains(key) && !m[key].is_number()) return fmt::format("\"{}\" is not a number", key);
    return std::nullopt;
}

// Reads a token count leniently: whatever is not a non-negative integer counts as 0. So 12 gives
// 12, while -3, "12", 12.0 and a missing member give 0. An integer too large for 64 bits is parsed
// as floating point and gives 0 too.
std::uint64_t count_member(const json& usage, const char* key) {
    if (!usage.contains(key)) return 0;
    const json& v = usage[key];
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;
}

// Checks one text frame from a provider and acts on it. Problems are printed, never answered:
// a coordinator does not reply to frames it cannot use.
void handle_text(Provider& p, const std::string& text) {
    json m;
    try {
        m = json::parse(text);
    } catch (const json::exception& e) {
        say(fmt::format("invalid #{}: {}", p.id, e.what()));
        return;
    }
    // From here on m["type"] can be read without throwing.
    if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) {
        say(fmt::format("invalid #{}: not an object with a string \"type\"", p.id));
        return;
    }
    const std::string type = m["type"].get<std::string>();
    if (type == "register") {
        if (auto problem = register_problem(m)) {
            say(fmt::format("invalid register #{}: {}", p.id, *problem));
            return;
        }
        // The text is kept as received, since /dev/providers pastes it into its answer. It has
        // passed json::parse, so it fits there as a JSON value. A later register frame replaces
        // it.
        p.registration = text;
        // Incremented before use, so the first registration gets 1 and 0 remains free to mean "not
        // registered".
        p.registered_seq = ++next_registration;
        say(fmt::format("registered #{}", p.id));
        return;
    }
    // Accepted without looking at the other members; serve_provider has already printed the frame.
    if (type == "heartbeat" || type == "attestation_response") return;
    if (type != "inference_response_chunk" && type != "inference_complete" && type != "inference_error") {
        say(fmt::format("invalid #{}: unknown type {}", p.id, m["type"].dump()));
        return;
    }
    if (!m.contains("request_id") || !m["request_id"].is_string()) {
        say(fmt::format("invalid #{}: {} without a string \"request_id\"", p.id, type));
        return;
    }
    const std::string request_id = m["request_id"].get<std::string>();
    RelayEvent event{};
    if (type == "inference_response_chunk") {
        if (!m.contains("data") || !m["data"].is_string()) {
            say(fmt::format("invalid #{}: chunk without a string \"data\"", p.id));
            return;
        }
        event.kind = RelayEvent::Kind::Chunk;
        event.text = m["data"].get<std::string>();
    } else if (type == "inference_complete") {
        if (!m.contains("usage") || !m["usage"].is_object()) {
            say(fmt::format("invalid #{}: inference_complete without a \"usage\" object", p.id));
            return;
        }
        event.kind = RelayEvent::Kind::Complete;
        event.prompt_tokens = count_member(m["usage"], "prompt_tokens");
        event.completion_tokens = count_member(m["usage"], "completion_tokens");
    } else {
        // Non-negative integers are parsed as unsigned, so 503 passes while -1, 503.0 and 70000
        // are refused. The range is wider than HTTP's; the relay maps odd values when it needs a
        // status line.
        if (!m.contains("error") || !m["error"].is_string() || !m.contains("status_code") ||
            !m["status_code"].is_number_unsigned() || m["status_code"].get<std::uint64_t>() > 65535) {
            say(fmt::format("invalid #{}: inference_error needs a string \"error\" and a \"status_code\" 0-65535",
                            p.id));
            return;
        }
        event.kind = RelayEvent::Kind::Error;
        event.text = m["error"].get<std::string>();
        event.status_code = m["status_code"].get<unsigned>();
    }
    // False means that no request is waiting under this id, for example because it has already
    // been answered or has timed out.
    if (!deliver(request_id, std::move(event))) say(fmt::format("unrouted #{}: {}", p.id, request_id));
}

// The order of the tests matters. A drop is recognised by its flag, since the read error varies. A
// read aborted by our own close reports "close frame" if async_close succeeded or ended with
// error::closed, and otherwise the error of async_close. An abort without a close result falls
// through to the plain error message.
std::string disconnect_reason(const Provider& p, const beast::error_code& ec) {
    if (p.dropped) return "dropped";
    if (ec == websocket::error::closed) return "close frame";
    if (ec == asio::error::operation_aborted && p.close_result)
        return *p.close_result && *p.close_result != websocket::error::closed ? p.close_result->message()
                                                                              : "close frame";
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return "eof";
    return ec.message();
}

// The ?provider=N choice into `wanted` (left empty without one); false when N is not a number.
bool provider_param(std::map<std::string, std::string>& params, std::optional<int>& wanted) {
    if (!params.contains("provider")) return true;
    try {
        std::size_t used = 0;
        // stoi stops at the first character that is no digit, hence the length check: "12x" yields
        // 12 with used = 2 of 3 characters and is refused. "abc", an empty value and a number too
        // large for int throw and are refused as well.
        wanted = std::stoi(params["provider"], &used);
        return used == params["provider"].size();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Lives as long as the connection. A failed handshake returns before the provider gets an id or
// enters the map, so nothing has to be undone. After that, the end of the read loop leads through
// the cleanup at the bottom, which is the one place that removes the connection from the map
// individually.
asio::awaitable<void> serve_provider(beast::tcp_stream stream, Request req) {
    // Taken now because the next line moves the stream away.
    auto executor = stream.get_executor();
    auto p = std::make_shared<Provider>(0, std::move(stream));
    // Idle providers are legitimate (tests hold one open for minutes), and automatic
    // keep-alive pings would print pong lines nobody asked for.
    websocket::stream_base::timeout timeouts{};
    // Beast applies this limit to the closing handshake too, so /dev/close finishes even if the
    // provider does not answer it.
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    // The tcp_stream's own timeout has to be off, because the WebSocket stream applies its own.
    beast::get_lowest_layer(p->ws).expires_never();
    p->ws.set_option(timeouts);
    p->ws.auto_fragment(false);  // one /dev/send body must stay one frame
    // A larger message makes the read fail, which ends the connection.
    p->ws.read_message_max(kMaxMessage);

    auto [hec] = co_await p->ws.async_accept(req, kTuple);
    if (hec) {
        say(fmt::format("provider handshake failed: {}", hec.message()));
        co_return;
    }
    p->id = ++next_id;
    connected[p->id] = p;
    say(fmt::format("provider connected: #{}", p->id));

    // The callback is stored inside p->ws, so capturing the shared_ptr would make the Provider own
    // itself and never be freed.
    Provider* raw = p.get();
    p->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong)
            say(fmt::format("pong #{}: {}", raw->id, std::string_view(payload.data(), payload.size())));
    });
    // The writer gets its own reference and so can finish its last step after this coroutine has
    // returned.
    asio::co_spawn(executor, write_frames(p), asio::detached);

    beast::flat_buffer buffer;
    beast::error_code ec;
    while (true) {
        // Completes on a whole message. Beast also handles pings, pongs and close frames inside
        // this call, so they are not processed while no read is pending.
        auto [rec, n] = co_await p->ws.async_read(buffer, kTuple);
        // Tested before the error, since the cancelled read reports one. Waiting here keeps p and
        // its socket alive and skips the cleanup, so a muted provider stays listed and can still
        // be chosen.
        if (p->muted) {
            asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
            co_await forever.async_wait(kTuple);
        }
        if (rec) {
            ec = rec;
            break;
        }
        std::string frame = beast::buffers_to_string(buffer.data());
        // async_read appends to the buffer; without this the next message would be glued to the
        // current one.
        buffer.consume(buffer.size());
        if (p->ws.got_text()) {
            say(fmt::format("recv #{}: {}", p->id, frame));
            handle_text(*p, frame);
        } else {
            say(fmt::format("recv-binary #{}: {} bytes", p->id, frame.size()));
        }
        while (p->paused && p->open) co_await p->resume.async_wait(kTuple);
    }

    // An abort may come from our own Close. Waiting until the writer has stored close_result keeps
    // the reason printed below from being decided too early.
    if (ec == asio::error::operation_aborted)
        while (p->closing) co_await p->close_done.async_wait(kTuple);
    p->ws.control_callback();
    // Cleared before the cancel, because the woken writer checks it to decide between returning
    // and waiting again.
    p->open = false;
    p->wake.cancel();
    p->resume.cancel();
    // Erased before provider_gone runs, so find_provider no longer offers this connection by the
    // time its requests are failed. The local p keeps the object alive for the lines below.
    connected.erase(p->id);
    say(fmt::format("provider disconnected: #{} ({})", p->id, disconnect_reason(*p, ec)));
    provider_gone(p->id);
    beast::error_code ignored;
    beast::get_lowest_layer(p->ws).socket().close(ignored);
}

asio::awaitable<void> hold_handshake(beast::tcp_stream stream) {
    say("handshake held");
    // The socket lives in this frame; the timer never fires, so neither byte nor close is sent.
    asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(kTuple);
}

std::size_t registered_count() {
    std::size_t n = 0;
    for (const auto& [id, p] : connected)
        if (p->registration) ++n;
    return n;
}

std::shared_ptr<Provider> find_provider(std::optional<int> id) {
    if (id) {
        auto it = connected.find(*id);
        return it == connected.end() ? nullptr : it->second;
    }
    // Scans for the highest sequence number. If #1 registers, then #2, then #1 again, they hold 3
    // and 2, so #1 is chosen. The result is null when nobody has registered.
    std::shared_ptr<Provider> best;
    for (const auto& [pid, p] : connected)
        if (p->registered_seq && (!best || p->registered_seq > best->registered_seq)) best = p;
    return best;
}

int provider_id(const Provider& provider) { return provider.id; }

// Returns at once without waiting for the write. If the writer is busy rather than waiting, the
// cancel has no effect and the frame is found on its next turn.
void enqueue(Provider& provider, FrameKind kind, std::string payload) {
    provider.outbox.push_back({kind, std::move(payload)});
    provider.wake.cancel();
}

bool is_dev_path(std::string_view path) { return path.starts_with("/dev/"); }

// Answers synchronously and does no socket work itself. For the frame switches a 200 means that
// the frame was queued; a later write failure shows up only in the printed output.
Response dev_endpoint(const Request& req) {
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = path_of(target);
    auto params = query_params(target);
    auto error = [&](unsigned status, const std::string& message) {
        return json_response(req, status,
                             json{{"error", {{"message", message}}}}.dump(-1, ' ', false,
                                                                          json::error_handler_t::replace));
    };

    if (path == "/dev/providers") {
        if (req.method() != http::verb::get) return error(405, "method not allowed");
        // Assembled by hand because registration is already JSON text. One unregistered provider
        // gives [{"id":1,"registered":false,"registration":null}].
        std::string body = "[";
        for (const auto& [id, p] : connected) {
            if (body.size() > 1) body += ",";
            body += fmt::format(R"({{"id":{},"registered":{},"registration":{}}})", id,
                                p->registration ? "true" : "false", p->registration.value_or("null"));
        }
        body += "]";
        return json_response(req, 200, body);
    }

    if (path == "/dev/pause" || path == "/dev/resume") {
        if (req.method() != http::verb::post) return error(405, "method not allowed");
        std::optional<int> wanted;
        if (!provider_param(params, wanted)) return error(400, "provider must be a connection number");
        auto target_provider = find_provider(wanted);
        if (!target_provider)
            return error(409, wanted ? fmt::format("provider #{} is not connected", *wanted)
                                     : std::string("no provider registered"));
        // Set directly instead of going through the outbox, so it does not wait behind queued
        // frames. A read already pending still completes, so one more message may be handled after
        // a pause.
        target_provider->paused = path == "/dev/pause";
        if (!target_provider->paused) target_provider->resume.cancel();
        say(fmt::format("dev {} #{}", path.substr(5), target_provider->id));
        return json_response(req, 200, R"({"sent":true})");
    }

    // Doubles as the list of known paths: what is not found here is a 404. Challenge and cancel
    // are ordinary text frames whose payload is built below.
    static const std::map<std::string_view, FrameKind> kinds{
        {"/dev/send", FrameKind::Text},      {"/dev/send-binary", FrameKind::Binary}, {"/dev/ping", FrameKind::Ping},
        {"/dev/challenge", FrameKind::Text}, {"/dev/cancel", FrameKind::Text},        {"/dev/close", FrameKind::Close},
        {"/dev/drop", FrameKind::Drop},      {"/dev/mute", FrameKind::Mute}};
    const auto kind = kinds.find(path);
    if (kind == kinds.end()) return error(404, "not found");
    if (req.method() != http::verb::post) return error(405, "method not allowed");

    std::string payload;
    if (path == "/dev/send" || path == "/dev/send-binary") {
        payload = req.body();
    } else if (path == "/dev/ping") {
        // A missing parameter yields an empty string, so a ping without a payload is sent. The
        // limit is that of WebSocket control frames.
        payload = params["payload"];
        if (payload.size() > 125) return error(400, "a ping payload holds at most 125 bytes");
    } else if (path == "/dev/challenge") {
        if (!params.contains("nonce")) return error(400, "missing nonce");
        const std::string timestamp = params.contains("timestamp")
                                          ? params["timestamp"]
                                          : std::to_string(static_cast<long long>(std::time(nullptr)));
        // ordered_json keeps the members in the order written here, where plain json would sort
        // them by name. Invalid UTF-8 in a value is replaced, as dump would otherwise throw.
        nlohmann::ordered_json m{{"type", "attestation_challenge"},
                                 {"nonce", params["nonce"]},
                                 {"timestamp", timestamp}};
        payload = m.dump(-1, ' ', false, json::error_handler_t::replace);
    } else if (path == "/dev/cancel") {
        if (!params.contains("request_id")) return error(400, "missing request_id");
        nlohmann::ordered_json m{{"type", "cancel"}, {"request_id", params["request_id"]}};
        payload = m.dump(-1, ' ', false, json::error_handler_t::replace);
    }

    std::optional<int> wanted;
    if (!provider_param(params, wanted)) return error(400, "provider must be a connection number");
    auto target_provider = find_provider(wanted);
    if (!target_provider)
        return error(409, wanted ? fmt::format("provider #{} is not connected", *wanted)
                                 : std::string("no provider registered"));

    // Drops the five characters of "/dev/", so "/dev/send-binary" is printed as "send-binary".
    const std::string what(path.substr(5));
    if (kind->second == FrameKind::Text || kind->second == FrameKind::Binary)
        say(fmt::format("dev {} #{}: {} bytes", what, target_provider->id, payload.size()));
    else if (kind->second == FrameKind::Ping) say(fmt::format("dev ping #{}: {}", target_provider->id, payload));
    else say(fmt::format("dev {} #{}", what, target_provider->id));
    // Comes after the printing, because the payload is moved away here.
    enqueue(*target_provider, kind->second, std::move(payload));
    return json_response(req, 200, R"({"sent":true})");
}

// Gives up the map's references only; a Provider that a coroutine still holds lives until that
// coroutine's frame is destroyed.
void release_providers() { connected.clear(); }

}  // namespace devcoord
