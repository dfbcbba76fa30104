// The record of started inference servers: several nodes in one home each keep theirs, and the
// next serve stops only what a node that is gone left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/state_file.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/temp_dir.h"

using namespace tolvi;

namespace {

// A process that is not our child (its shell ends at once), so the system reaps it when it ends
// and it stops existing, as a server of another node would.
pid_t detached_sleep() {
    auto out = platform::run("sh", {"-c", "sleep 60 >/dev/null 2>&1 & echo $!"});
    EXPECT_TRUE(out && out->success());
    return out ? static_cast<pid_t>(std::stol(out->out)) : 0;
}

bool alive(pid_t pid) { return platform::process_identity(pid).has_value(); }

std::string block(pid_t pid, std::string owner_lines) {
    const auto id = platform::process_identity(pid).value();
    return "pid=" + std::to_string(pid) + "\nstarted=" + std::to_string(id.started) + "\nprogram=" + id.program + "\n" +
           owner_lines;
}

std::string owned_by(pid_t owner) {
    const auto id = platform::process_identity(owner).value();
    return "owner=" + std::to_string(owner) + "\nowner_started=" + std::to_string(id.started) +
           "\nowner_program=" + id.program + "\n";
}

void stop_leftovers(const std::filesystem::path& file) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, backend::stop_leftover_server(file), boost::asio::use_future);
    io.run();
    done.get();
}

}  // namespace

TEST(StateFile, ServersOfRunningNodesStayAndTheRestAreStopped) {
    test::TempDir dir;
    const auto file = dir.path() / "backend.state";
    const pid_t node = detached_sleep();
    const pid_t kept = detached_sleep(), orphaned = detached_sleep(), unowned = detached_sleep(),
                unreadable = detached_sleep();
    const std::vector<pid_t> all{node, kept, orphaned, unowned, unreadable};
    const std::string dead_owner = "owner=999999\nowner_started=1\nowner_program=tolvi-provider\n";
    // Blank lines around and between blocks, as a hand edit might leave them; one block whose owner
    // is only partly recorded, so it cannot be trusted and nothing it names is signalled.
    test::write(file, "\n" + block(kept, owned_by(node)) + "\n\n\n" + block(orphaned, dead_owner) + "\n" +
                          block(unowned, "") + "\n" + block(unreadable, "owner=999999\n") + "\n");
    stop_leftovers(file);
    EXPECT_TRUE(alive(kept));
    EXPECT_FALSE(alive(orphaned));
    EXPECT_FALSE(alive(unowned));
    EXPECT_TRUE(alive(unreadable));
    EXPECT_EQ(test::read(file), block(kept, owned_by(node)));

    // Once its node is gone, the server is a leftover too.
    ::kill(node, SIGKILL);
    for (int i = 0; i < 100 && alive(node); ++i) ::usleep(20000);
    stop_leftovers(file);
    EXPECT_FALSE(alive(kept));
    EXPECT_FALSE(std::filesystem::exists(file));
    for (pid_t p : all) ::kill(p, SIGKILL);
}

TEST(StateFile, ANodeRecordsAndForgetsOnlyItsOwnServer) {
    test::TempDir dir;
    const auto file = dir.path() / "backend.state";
    const pid_t other_node = detached_sleep(), others = detached_sleep(), mine = detached_sleep(),
                restarted = detached_sleep();
    const std::string theirs = block(others, owned_by(other_node));
    test::write(file, theirs);
    backend::record_server(file, mine);
    const std::string self = owned_by(::getpid());
    EXPECT_EQ(test::read(file), theirs + "\n" + block(mine, self));
    // A restart replaces this node's record.
    backend::record_server(file, restarted);
    EXPECT_EQ(test::read(file), theirs + "\n" + block(restarted, self));
    // Forgetting a server this file does not name changes nothing; forgetting ours leaves theirs.
    backend::forget_server(file, mine);
    EXPECT_EQ(test::read(file), theirs + "\n" + block(restarted, self));
    backend::forget_server(file, restarted);
    EXPECT_EQ(test::read(file), theirs);
    backend::forget_server(file, others);
    EXPECT_FALSE(std::filesystem::exists(file));
    for (pid_t p : {other_node, others, mine, restarted}) ::kill(p, SIGKILL);
}
