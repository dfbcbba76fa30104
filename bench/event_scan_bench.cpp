// Cost per streamed event of reading token counts: scan_event against parsing the payload into a
// document, as the proxy did, and a StreamScanner reading a stream whose events differ only in the
// token text. Not part of the build; compile it on its own:
//
//   g++ -std=c++23 -O2 -DNDEBUG -Isrc -Itests src/proxy/event_scan.cpp bench/event_scan_bench.cpp -o
//   /tmp/event_scan_bench /tmp/event_scan_bench [iterations]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/event_scan.h"
#include "support/document_scan.h"

namespace {

using tolvi::proxy::EventScan;
using tolvi::test::document_scan;

constexpr std::string_view kContentEvent =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"mlx-community/Qwen3.5-9B-MLX-4bit",)"
    R"("choices":[{"index":0,"delta":{"content":"hello"},"finish_reason":null}]})";
constexpr std::string_view kUsageEvent =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"mlx-community/Qwen3.5-9B-MLX-4bit",)"
    R"("choices":[],"usage":{"prompt_tokens":1234,"completion_tokens":567,"total_tokens":1801}})";

// Folds every result into a sum that is printed, so the calls cannot be dropped.
std::uint64_t fold(const EventScan& s) {
    return s.prompt_tokens.value_or(0) + s.completion_tokens.value_or(0) + s.output_deltas;
}

template <typename F>
double ns_per_event(F scan, std::string_view payload, long iterations, std::uint64_t& sink) {
    for (long i = 0; i < iterations / 20; ++i) sink += fold(scan(payload));  // warm up
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) sink += fold(scan(payload));
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / static_cast<double>(iterations);
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1'000'000;
    if (tolvi::proxy::scan_event(kContentEvent) != document_scan(kContentEvent) ||
        tolvi::proxy::scan_event(kUsageEvent) != document_scan(kUsageEvent)) {
        std::fprintf(stderr, "scan_event and the document reading disagree\n");
        return 1;
    }
    std::uint64_t sink = 0;
    struct Row {
        const char* name;
        std::string_view payload;
    };
    for (const Row row : {Row{"content event", kContentEvent}, Row{"usage event", kUsageEvent}}) {
        const double sax = ns_per_event(tolvi::proxy::scan_event, row.payload, iterations, sink);
        const double dom = ns_per_event(document_scan, row.payload, iterations, sink);
        std::printf("%-14s %4zu bytes  scan_event %7.1f ns  document %7.1f ns  (%.2fx)\n", row.name, row.payload.size(),
                    sax, dom, dom / sax);
    }
    // A stream: the same event with the token text changing, as a server sends it.
    std::string tokens[4];
    for (int i = 0; i < 4; ++i) {
        tokens[i] = std::string(kContentEvent);
        tokens[i].replace(tokens[i].find("hello"), 5, "tok" + std::to_string(1000 + i));
    }
    tolvi::proxy::StreamScanner stream;
    long next = 0;
    const double streamed = ns_per_event([&](std::string_view) { return stream.scan(tokens[next++ % 4]); },
                                         kContentEvent, iterations, sink);
    std::printf("%-14s %4zu bytes  StreamScanner %7.1f ns\n", "stream event", tokens[0].size(), streamed);
    std::printf("(%ld iterations each; checksum %llu)\n", iterations, static_cast<unsigned long long>(sink));
    return 0;
}
