// The wait before trying again after a failure: 1 s, doubling after each failure up to 60 s. The
// coordinator link and the inference server's restarts both wait this way; the restarts start
// again from 1 s once one works (reset), the link never does within one run.
#pragma once

#include <algorithm>
#include <chrono>

namespace tolvi {

class Backoff {
public:
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kMost{60};

    // The wait before this try; the next one waits twice as long, up to kMost.
    std::chrono::seconds next() {
        const auto wait = current_;
        current_ = std::min(current_ * 2, kMost);
        return wait;
    }

    // The next failure waits kFirst again.
    void reset() { current_ = kFirst; }

private:
    std::chrono::seconds current_ = kFirst;
};

}  // namespace tolvi
