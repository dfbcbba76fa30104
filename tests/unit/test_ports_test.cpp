// The ports tests hand to the programs they start: each is claimed for the whole test process, so
// tests running side by side never get the same one, and the child can still listen on it.
#include <gtest/gtest.h>

#include <set>

#include <sys/socket.h>
#include <unistd.h>

#include "support/child.h"

namespace tolvi {
namespace {

TEST(TestPorts, ClaimedUntilTheProcessEndsYetFreeForAListener) {
    std::set<unsigned short> seen;
    for (int i = 0; i < 50; ++i) {
        const unsigned short port = test::free_port();
        EXPECT_GE(port, 20000);
        EXPECT_LE(port, 32767);
        EXPECT_TRUE(seen.insert(port).second) << port << " was handed out twice";
        // The claim: nobody else may bind the UDP port of that number while this process runs.
        EXPECT_EQ(test::bound_socket(SOCK_DGRAM, port), -1) << port;
        // The child's listener is not in its way.
        const int listener = test::bound_socket(SOCK_STREAM, port);
        ASSERT_GE(listener, 0) << port;
        EXPECT_EQ(::listen(listener, 1), 0);
        ::close(listener);
    }
}

}  // namespace
}  // namespace tolvi
