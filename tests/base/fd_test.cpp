#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"

namespace quillora {
namespace {

// Every value given back, in order: a handle must give each back exactly
// once and never the value that means "none".
std::vector<int> released;
void note_release(int value) { released.push_back(value); }
using Counted = handle<int, note_release, -1>;

TEST(Handle, GivesEachValueBackOnceOnEveryPath) {
    released.clear();
    {
        Counted a(3);
        Counted empty;
        Counted b(std::move(a));  // the moved-from one gives nothing back
        EXPECT_FALSE(a);          // NOLINT(bugprone-use-after-move): a moved-from handle is empty
        EXPECT_EQ(b.get(), 3);
        b.reset(4);  // the old value goes at once
        EXPECT_EQ(released, std::vector<int>{3});
        Counted c(5);
        c = std::move(b);  // c's own value goes, b's moves in
        EXPECT_EQ(released, (std::vector<int>{3, 5}));
        Counted d(6);
        EXPECT_EQ(d.release(), 6);  // the caller's now
        EXPECT_FALSE(d);
    }
    EXPECT_EQ(released, (std::vector<int>{3, 5, 4}));
}

bool has_fd_flag(int fd, int flag) { return (::fcntl(fd, F_GETFD) & flag) != 0; }
bool has_fl_flag(int fd, int flag) { return (::fcntl(fd, F_GETFL) & flag) != 0; }

TEST(Descriptors, MadeCloseOnExecAndNonBlockingOnlyWhenAsked) {
    for (bool nonblocking : {false, true}) {
        auto pipe = make_pipe(nonblocking);
        ASSERT_TRUE(pipe);
        auto socket = make_socket(AF_INET, SOCK_STREAM, nonblocking);
        ASSERT_TRUE(socket);
        for (int fd : {pipe->read_end.get(), pipe->write_end.get(), socket->get()}) {
            EXPECT_TRUE(has_fd_flag(fd, FD_CLOEXEC));
            EXPECT_EQ(has_fl_flag(fd, O_NONBLOCK), nonblocking);
        }
    }
}

// More than a pipe holds, so the writer blocks in short writes while the
// reader keeps only its limit.
TEST(Descriptors, WriteAllAndBoundedReadToEnd) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    const std::string big(1 << 20, 'x');
    std::thread writer([&] {
        EXPECT_TRUE(write_all(pipe->write_end.get(), big));
        pipe->write_end.reset();
    });
    auto read = read_to_end(pipe->read_end.get(), 1000);
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, std::string(1000, 'x'));
    EXPECT_TRUE(read->truncated);
}

TEST(Descriptors, ReadFullStopsAtEndOfFile) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(write_all(pipe->write_end.get(), "abc"));
    pipe->write_end.reset();
    char buffer[8];
    auto got = read_full(pipe->read_end.get(), buffer, sizeof buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 3u);
}

TEST(Files, TypesAndOwnExecutable) {
    auto exe = executable_path();
    ASSERT_TRUE(exe) << exe.error();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(::access(exe->c_str(), X_OK), 0);
    EXPECT_TRUE(is_regular_file_at(*exe));
    EXPECT_FALSE(is_directory_at(*exe));
    EXPECT_TRUE(is_directory_at(exe->parent_path()));
    EXPECT_FALSE(is_regular_file_at(exe->parent_path()));
    EXPECT_FALSE(is_regular_file_at(exe->parent_path() / "no such file"));
}

}  // namespace
}  // namespace quillora
