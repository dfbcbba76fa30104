// The SSE line splitter (proxy::SseLineSplitter), fed a stream in portions of any size.
//
// Input: one byte N (how many portion sizes follow, N % 16), N bytes of portion sizes, then the
// stream. The stream is fed in portions of those sizes in turn (the low 7 bits; 0 feeds an empty
// portion); a size byte with its top bit set feeds the next portion before taking the lines out,
// as a reader that falls behind would. Whatever the portions, the lines are the ones splitting the
// whole stream at once gives: each line feed ends a line, carriage returns before it are dropped,
// invalid UTF-8 becomes U+FFFD, and text after the last line feed is no line yet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "fuzz_check.h"
#include "proxy/proxy.h"

namespace {

using namespace tolvi;

void drain(proxy::SseLineSplitter& splitter, std::vector<std::string>& lines) {
    while (auto line = splitter.next_line()) lines.push_back(std::move(*line));
}

// The lines as defined above, straight from the whole stream.
std::vector<std::string> expected_lines(std::string_view stream) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl = stream.find('\n'); nl != std::string_view::npos; nl = stream.find('\n', start)) {
        std::string_view line = stream.substr(start, nl - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(text::utf8_lossy(line));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(fuzz::as_text(data, size));
    const std::string_view sizes = input.take(input.byte() % 16);
    const std::string_view stream = input.rest();

    std::vector<std::string> whole;
    {
        proxy::SseLineSplitter splitter;
        splitter.feed(stream);
        drain(splitter, whole);
    }
    FUZZ_CHECK(whole == expected_lines(stream));

    std::vector<std::string> in_portions;
    proxy::SseLineSplitter splitter;
    bool any_size = false;  // some size is not 0; otherwise, after one round of empty portions, the rest at once
    for (const char s : sizes) any_size = any_size || (s & 0x7f) != 0;
    std::size_t at = 0;
    for (std::size_t turn = 0; at < stream.size() || turn < sizes.size(); ++turn) {
        const auto setting = sizes.empty() ? std::uint8_t{0x7f} : static_cast<std::uint8_t>(sizes[turn % sizes.size()]);
        const std::size_t n = !any_size && turn >= sizes.size() ? stream.size() : std::size_t{setting & 0x7fu};
        splitter.feed(stream.substr(at, n));
        at += std::min(n, stream.size() - at);
        if (!(setting & 0x80)) drain(splitter, in_portions);
    }
    drain(splitter, in_portions);
    FUZZ_CHECK(at == stream.size());
    FUZZ_CHECK(in_portions == whole);
    for (const auto& line : whole) {
        FUZZ_CHECK(text::is_valid_utf8(line));
        FUZZ_CHECK(line.find('\n') == std::string::npos);
    }
    return 0;
}
