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

namespace quillora {
namespace {

enum class Where { Loopback4, Wildcard4, Loopback6Only };

// A listening socket; with reuse=false a bind is refused while the port is
// in TIME_WAIT, which the tests use to prove that state exists.
UniqueFd listen_at(Where where, std::uint16_t port, bool reuse = true) {
    const bool v6 = where == Where::Loopback6Only;
    UniqueFd fd(test::cloexec_socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM));
    if (!fd) return fd;
    const int on = 1;
    if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (v6) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(where == Where::Wildcard4 ? INADDR_ANY : INADDR_LOOPBACK);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd.get(), 8) != 0) return UniqueFd();
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Distinct ports that were free a moment ago (held open together so the
// system cannot hand out the same one twice).
std::vector<std::uint16_t> free_ports(std::size_t n) {
    std::vector<UniqueFd> held;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < n; ++i) {
        held.push_back(listen_at(Where::Loopback4, 0));
        ports.push_back(local_port(held.back().get()));
    }
    return ports;
}

bool plain_bind_succeeds(std::uint16_t port) { return static_cast<bool>(listen_at(Where::Loopback4, port, false)); }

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
        Where where;
    };
    const Case cases[] = {
        {"127.0.0.1", Where::Loopback4},
        {"0.0.0.0", Where::Wildcard4},
        {"::1 only", Where::Loopback6Only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ports = free_ports(2);
        UniqueFd busy = listen_at(c.where, ports[0]);
        if (!busy && c.where == Where::Loopback6Only) {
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
    for (auto p : ports) busy.push_back(listen_at(Where::Loopback4, p));
    auto picked = pick_port(ports);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_NE(*picked, 0);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), *picked), 0);
    EXPECT_TRUE(plain_bind_succeeds(*picked));
}

TEST(PickPort, PortInTimeWaitCountsAsFree) {
    const std::uint16_t port = free_ports(1)[0];
    {
        UniqueFd listener = listen_at(Where::Loopback4, port);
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
