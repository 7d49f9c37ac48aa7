#include "probes/ports.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace quillora {

namespace {

// Waits for a non-blocking connect to finish; EINTR must not shorten or
// stretch the overall time-out, so the remaining time is recomputed (and once
// it has passed, the connect gets one look without waiting).
bool await_connect(int fd, std::chrono::milliseconds timeout) {
    const Deadline deadline(timeout);
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, deadline.left());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
        return err == 0;
    }
}

// A socket prepared the way a service's own listener would be, so a port
// that passes here can be bound by the service a moment later.
std::expected<UniqueFd, int> listen_on_loopback(std::uint16_t port) {
    auto made = make_socket(AF_INET, SOCK_STREAM);
    if (!made) return std::unexpected(made.error());
    UniqueFd fd = std::move(*made);
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
    if (::listen(fd.get(), 128) != 0) return std::unexpected(errno);
    return fd;
}

}  // namespace

bool tcp_connects(const char* numeric_host, std::uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, numeric_host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, numeric_host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return false;
    }

    auto fd = make_socket(storage.ss_family, SOCK_STREAM, /*nonblocking=*/true);
    if (!fd) return false;  // e.g. no IPv6 on this machine: nobody can be listening there
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&storage), len) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    return await_connect(fd->get(), timeout);
}

std::expected<std::uint16_t, std::string> pick_port(std::span<const std::uint16_t> candidates,
                                                    std::chrono::milliseconds connect_timeout) {
    for (const std::uint16_t port : candidates) {
        // A program listening only on ::1 would not stop the IPv4 bind below,
        // but anything reaching the port as "localhost" could land on it, so
        // a port that answers on either loopback is taken as busy.
        if (tcp_connects("127.0.0.1", port, connect_timeout)) continue;
        if (tcp_connects("::1", port, connect_timeout)) continue;
        if (listen_on_loopback(port)) return port;
    }

    auto fallback = listen_on_loopback(0);
    if (!fallback) return std::unexpected("no free port: " + system_error_text(fallback.error()));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fallback->get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return std::unexpected(system_error_text(errno));
    return ntohs(bound.sin_port);
}

}  // namespace quillora
