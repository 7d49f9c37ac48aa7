// Whose listening socket answers a port: ours, a descendant's, or someone else's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "probes/ownership.hpp"
#include "probes/ports.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "support/child.hpp"
#include "support/cloexec.hpp"
#include "support/loopback.hpp"
#include "support/support.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

// A port nobody holds right now.
std::uint16_t free_port() { return test::free_ports(1)[0]; }

// A child that holds nothing.
test::Child idle_child() {
    SpawnSpec cmd;
    cmd.program = "sleep";
    cmd.search_path = true;
    cmd.args = {"60"};
    test::Child child(cmd);
    EXPECT_TRUE(child.started());
    return child;
}

// Every way this build can answer the question; each must give the same answers.
using Answerer = bool (*)(pid_t, std::uint16_t);
const std::pair<const char*, Answerer> kAnswerers[] = {
    {"listener_owned_by", listener_owned_by},
#if defined(__linux__)
    {"listener_owned_by_tables", listener_owned_by_tables},
#endif
};

TEST(ListenerOwnedBy, OnlyTheTreeHoldingTheListener) {
    const std::uint16_t port = free_port();
    auto stranger = idle_child();
    for (auto [name, owned_by] : kAnswerers) EXPECT_FALSE(owned_by(::getpid(), port)) << name << ": nothing listens";

    UniqueFd listener(test::cloexec_socket(AF_INET, SOCK_STREAM));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (auto [name, owned_by] : kAnswerers) EXPECT_FALSE(owned_by(::getpid(), port)) << name << ": not listening";
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    for (auto [name, owned_by] : kAnswerers) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(owned_by(::getpid(), port));
        EXPECT_FALSE(owned_by(stranger.pid(), port));
        EXPECT_FALSE(owned_by(0, port));
    }
    stranger.stop();
}

// The listener sits in a grandchild: a shell that runs python and waits.
TEST(ListenerOwnedBy, ADescendantsListenerOnEveryAddressThatReachesLoopback) {
    struct Case {
        const char* address;
        const char* family;
    } cases[] = {
        {"127.0.0.1", "AF_INET"},
        {"0.0.0.0", "AF_INET"},
        {"::", "AF_INET6"},
        {"::ffff:127.0.0.1", "AF_INET6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const std::uint16_t port = free_port();
        const std::string script = std::string("import os, socket, time\n") + "s = socket.socket(socket." + c.family +
                                   ")\n" + "if s.family == socket.AF_INET6:\n" +
                                   "    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n" + "s.bind(('" +
                                   c.address + "', " + std::to_string(port) + "))\n" + "s.listen()\n" +
                                   // Gone with the shell, which is all the test stops.
                                   "parent = os.getppid()\nwhile os.getppid() == parent: time.sleep(0.05)\n";
        SpawnSpec cmd;
        cmd.program = "sh";
        cmd.search_path = true;
        // The trailing command keeps the shell alive as the parent.
        cmd.args = {"-c", "python3 -c \"$0\"; :", script};
        test::Child shell(cmd);
        ASSERT_TRUE(shell.started());
        auto stranger = idle_child();

        ASSERT_TRUE(test::eventually([&] { return tcp_connects("127.0.0.1", port, 200ms); }));
        for (auto [name, owned_by] : kAnswerers) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(owned_by(shell.pid(), port));
            EXPECT_TRUE(owned_by(::getpid(), port));
            EXPECT_FALSE(owned_by(stranger.pid(), port));
            EXPECT_FALSE(owned_by(shell.pid(), free_port()));
        }

        stranger.stop();
        shell.stop();
    }
}

}  // namespace
}  // namespace quillora
