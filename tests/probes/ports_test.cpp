// pick_port against real sockets. Candidate lists are ports the system just
// handed out, so the tests never race the services' own preferred ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "probes/ports.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "support/cloexec.hpp"
#include "support/loopback.hpp"

namespace quillora {
namespace {

using test::free_ports;
using test::listen_tcp;
using test::ListenAt;
// Without reuse a bind is refused while the port is in TIME_WAIT.
bool plain_bind_succeeds(std::uint16_t port) { return static_cast<bool>(listen_tcp(port, {.reuse_address = false})); }

TEST(PickPort, FreeFirstCandidateIsReturnedAndLeftClosed) {
    const auto ports = free_ports(2);
    auto picked = pick_port(ports);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, ports[0]);
    // Without SO_REUSEADDR this fails if anything of ours still holds the port.
    EXPECT_TRUE(plain_bind_succeeds(*picked));
}

TEST(PickPort, AListenerOnEitherLoopbackMakesACandidateBusy) {
    struct Case {
        const char* name;
        ListenAt where;
    };
    const Case cases[] = {
        {"127.0.0.1", ListenAt::Loopback4},
        {"0.0.0.0", ListenAt::Wildcard4},
        {"::1 only", ListenAt::Loopback6Only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ports = free_ports(2);
        UniqueFd busy = listen_tcp(ports[0], {.at = c.where});
        if (!busy && c.where == ListenAt::Loopback6Only) {
            std::printf("no IPv6 loopback here; ::1 case skipped\n");
            continue;
        }
        ASSERT_TRUE(busy);
        auto picked = pick_port(ports);
        ASSERT_TRUE(picked) << picked.error();
        EXPECT_EQ(*picked, ports[1]);
    }
}

TEST(PickPort, WholeListBusyFallsBackToASystemChosenPort) {
    const auto ports = free_ports(3);
    std::vector<UniqueFd> busy;
    for (auto p : ports) busy.push_back(listen_tcp(p));
    auto picked = pick_port(ports);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_NE(*picked, 0);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), *picked), 0);
    EXPECT_TRUE(plain_bind_succeeds(*picked));
}

TEST(PickPort, PortInTimeWaitCountsAsFree) {
    const std::uint16_t port = free_ports(1)[0];
    {
        UniqueFd listener = listen_tcp(port);
        ASSERT_TRUE(listener);
        UniqueFd client(test::cloexec_socket(AF_INET, SOCK_STREAM));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        UniqueFd accepted(test::cloexec_accept(listener.get()));
        ASSERT_TRUE(accepted);
        accepted.reset();  // the side that closes first keeps the port in TIME_WAIT
        char byte;
        (void)::recv(client.get(), &byte, 1, 0);
    }
    ASSERT_FALSE(plain_bind_succeeds(port)) << "fixture did not leave the port in TIME_WAIT";
    auto picked = pick_port(std::vector<std::uint16_t>{port});
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, port);
}

TEST(PickPort, NoDescriptorsLeftGivesTheNoFreePortError) {
    const auto ports = free_ports(1);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 3;  // every new socket fails with EMFILE
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto picked = pick_port(ports);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error(), "no free port: " + system_error_text(EMFILE));
}

TEST(PickPort, PreferredListsAreDisjoint) {
    std::set<std::uint16_t> seen;
    std::size_t total = 0;
    for (std::span<const std::uint16_t> list :
         {std::span<const std::uint16_t>(kApiPorts), std::span<const std::uint16_t>(kQdrantHttpPorts),
          std::span<const std::uint16_t>(kQdrantGrpcPorts), std::span<const std::uint16_t>(kSysaudioPorts)}) {
        seen.insert(list.begin(), list.end());
        total += list.size();
    }
    EXPECT_EQ(seen.size(), total);
}

}  // namespace
}  // namespace quillora
