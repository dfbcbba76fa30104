// Polling for a state that another process or thread reaches in its own time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolvi::test {

// Whether `done` became true within `limit`, asked every 100 ms.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace tolvi::test
