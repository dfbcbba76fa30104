// A `serve` run of the built binary inside a Sandbox, with extra environment entries. A node still
// running when its test ends is stopped as an operator would (SIGINT), so that it stops its
// inference server too: a killed node would leave the server behind.
#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "support/child.h"
#include "support/sandbox.h"

namespace tolvi::test {

struct Serving {
    Serving(Sandbox& box, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : child(binary().string(), args, [&] {
              auto e = box.environment();
              e.insert(e.end(), env.begin(), env.end());
              return e;
          }()) {}
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving() {
        if (child.started() && !child.wait(std::chrono::milliseconds(0))) interrupt();
    }
    // SIGINT, then the exit status once it ended (-1 if it did not within 20 s or was killed).
    int interrupt() {
        child.kill(SIGINT);
        auto s = child.wait(std::chrono::seconds(20));
        return s && WIFEXITED(*s) ? WEXITSTATUS(*s) : -1;
    }
    Child child;
};

}  // namespace tolvi::test
