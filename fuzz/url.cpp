// URL parsing (net::parse_url): the coordinator URL from the command line or provider.toml and the
// backend URLs built from configured ports all go through it before anything connects.
//
// Any text is parsed or refused; a parsed URL has a request target that starts with '/' (it goes
// into a request line as it is). Written back (scheme, host header, target), it parses to the same
// parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/http_client.h"
#include "net/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvi;
    const auto url = net::parse_url(fuzz::as_text(data, size));
    if (!url) return 0;
    if (!url->target.starts_with('/')) {
        std::fprintf(stderr, "parsed as: host %s, port %u, target %s\n", url->host.c_str(), unsigned{url->port},
                     url->target.c_str());
    }
    FUZZ_CHECK(url->target.starts_with('/'));

    const std::string again_text = url->scheme + "://" + net::host_header(*url) + url->target;
    const auto again = net::parse_url(again_text);
    if (!again) std::fprintf(stderr, "written back as %s: %s\n", again_text.c_str(), again.error().message().c_str());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->port == url->port &&
               again->target == url->target);
    return 0;
}
