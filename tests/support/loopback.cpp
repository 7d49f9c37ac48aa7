#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillora::test {

UniqueFd listen_tcp(std::uint16_t port, ListenOptions options) {
    const bool v6 = options.at == ListenAt::Loopback6Only;
    auto made = make_socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, options.nonblocking);
    if (!made) {
        errno = made.error();
        return {};
    }
    UniqueFd fd = std::move(*made);
    const int on = 1;
    if (options.reuse_address) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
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
        a.sin_addr.s_addr = htonl(options.at == ListenAt::Wildcard4 ? INADDR_ANY : INADDR_LOOPBACK);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd.get(), options.backlog) != 0) return {};
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

std::vector<std::uint16_t> free_ports(std::size_t n) {
    std::vector<UniqueFd> held;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < n; ++i) {
        held.push_back(listen_tcp());
        ports.push_back(local_port(held.back().get()));
    }
    return ports;
}

}  // namespace quillora::test
