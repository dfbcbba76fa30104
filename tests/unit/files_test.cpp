#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/files.h"
#include "support/temp_dir.h"

using namespace tolvi;

namespace {

// The last `lines` lines of `content` as whole-file splitting gives them: lines end at a line
// feed, and a line feed that is the last byte ends the last line.
std::string last_lines_of(std::string_view content, std::size_t lines) {
    std::size_t start = content.size();
    std::size_t end = content.ends_with('\n') ? content.size() - 1 : content.size();
    for (std::size_t found = 0; found < lines; ++found) {
        const auto feed = end == 0 ? std::string_view::npos : content.rfind('\n', end - 1);
        if (feed == std::string_view::npos) return std::string(content);
        start = feed + 1;
        end = feed;
    }
    return std::string(content.substr(start));
}

}  // namespace

// Reading the tail backwards in blocks gives the same lines as splitting the whole file, for
// files of many shapes and sizes around the block size.
TEST(Files, LastLinesMatchWholeFileSplitting) {
    test::TempDir dir;
    const auto path = dir.path() / "log";
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        const std::size_t size = round < 100 ? rng() % 64 : rng() % 300000;
        const unsigned feed_every = 1 + rng() % (round % 3 == 0 ? 4 : 200000);
        std::string content(size, 'x');
        for (auto& ch : content) {
            if (rng() % feed_every == 0) ch = '\n';
        }
        test::write(path, content);
        for (const std::size_t lines : {0u, 1u, 2u, 3u, 10u, 1000u}) {
            auto got = platform::read_last_lines(path, lines, 1 << 30);
            ASSERT_TRUE(got) << got.error().message();
            ASSERT_EQ(*got, lines == 0 ? "" : last_lines_of(content, lines)) << "size " << size << " lines " << lines;
        }
    }
}

// The byte limit bounds what is read; a line it cuts is left out.
TEST(Files, LastLinesStopAtTheByteLimit) {
    test::TempDir dir;
    const auto path = dir.path() / "log";
    test::write(path, std::string(100000, 'a') + "\nbb\ncc\n");
    EXPECT_EQ(*platform::read_last_lines(path, 10, 1000), "bb\ncc\n");
    EXPECT_EQ(*platform::read_last_lines(path, 10, 3), "");
    // A line is known whole only once the line feed before it has been read.
    EXPECT_EQ(*platform::read_last_lines(path, 1, 3), "");
    EXPECT_EQ(*platform::read_last_lines(path, 1, 4), "cc\n");
}

TEST(Files, LastLinesRefuseLinksAndOtherKinds) {
    test::TempDir dir;
    const auto target = dir.path() / "secret";
    test::write(target, "private\n");
    const auto link = dir.path() / "log";
    std::filesystem::create_symlink(target, link);
    auto linked = platform::read_last_lines(link, 10, 1000);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "refusing " + link.string() + ": it is a symbolic link");
    auto folder = platform::read_last_lines(dir.path(), 10, 1000);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "refusing " + dir.path().string() + ": not a regular file");
    EXPECT_FALSE(platform::read_last_lines(dir.path() / "missing", 10, 1000));
}

// A state file is read whole only as a regular file within the limit (a link to one is fine);
// a device, a FIFO without a writer or a folder is refused at once, as is a file past the limit.
TEST(Files, RegularFileReadsAreBoundedAndRefuseOtherKinds) {
    test::TempDir dir;
    const auto at_limit = dir.path() / "at-limit";
    test::write(at_limit, std::string(16, 'a'));
    const auto linked = dir.path() / "linked";
    std::filesystem::create_symlink(at_limit, linked);
    const auto over = dir.path() / "over";
    test::write(over, std::string(17, 'a'));
    const auto zero = dir.path() / "zero";
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        std::optional<std::string> content;  // nothing: refused with `error`
        std::string error;
    };
    for (const auto& c :
         {Case{at_limit, std::string(16, 'a'), {}}, Case{linked, std::string(16, 'a'), {}},
          Case{over, std::nullopt, "larger than 16 bytes"}, Case{zero, std::nullopt, "not a regular file"},
          Case{fifo, std::nullopt, "not a regular file"}, Case{dir.path(), std::nullopt, "not a regular file"}}) {
        const auto read = platform::read_regular_file(c.path, 16);
        if (c.content) {
            ASSERT_TRUE(read) << c.path << ": " << read.error().message();
            EXPECT_EQ(*read, *c.content) << c.path;
        } else {
            ASSERT_FALSE(read) << c.path;
            EXPECT_EQ(read.error().message(), c.error) << c.path;
        }
    }
    EXPECT_FALSE(platform::read_regular_file(dir.path() / "missing"));
}

namespace {
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
}  // namespace

// Each descriptor is closed once, by whoever owns it last: a moved-from owner, a reset one or one
// that released its descriptor never closes it again, even after the number has been reused.
TEST(UniqueFd, ClosesExactlyOnceByItsLastOwner) {
    auto made = platform::open_pipe();
    ASSERT_TRUE(made);
    std::optional<platform::Pipe> pipe(std::move(*made));
    const int r = pipe->read.get(), w = pipe->write.get();
    ASSERT_TRUE(is_open(r) && is_open(w));
    EXPECT_NE(::fcntl(r, F_GETFD) & FD_CLOEXEC, 0);

    {
        platform::UniqueFd moved(std::move(pipe->read));
        EXPECT_EQ(pipe->read.get(), -1);
        platform::UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(is_open(r));
    }
    EXPECT_FALSE(is_open(r));

    // The write end closed: the number goes to the next open, which the old owner must not touch.
    pipe->write.reset();
    EXPECT_FALSE(is_open(w));
    platform::UniqueFd reopened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reopened);
    pipe->write.reset();
    pipe.reset();  // both owners, emptied, go
    EXPECT_TRUE(is_open(reopened.get()));

    const int kept = reopened.release();
    EXPECT_FALSE(reopened);
    EXPECT_TRUE(is_open(kept));
    platform::UniqueFd last(kept);
    EXPECT_TRUE(last.close());
    EXPECT_FALSE(is_open(kept));
    EXPECT_TRUE(last.close());  // nothing left to close
}
