#pragma once
// The one TCP listener the tests and benchmarks open for themselves: on the
// loopback address unless asked otherwise, on a port the system picks unless
// one is given (loopback ports are shared with other work: never assume a
// fixed one is free).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/fd.hpp"

namespace quillora::test {

enum class ListenAt { Loopback4, Wildcard4, Loopback6Only };

struct ListenOptions {
    ListenAt at = ListenAt::Loopback4;
    // Off: a bind is refused while the port is in TIME_WAIT, which some
    // tests use to prove that state exists.
    bool reuse_address = true;
    bool nonblocking = false;
    int backlog = 16;
};

// A listening, close-on-exec socket; empty (errno set) when it cannot be had.
UniqueFd listen_tcp(std::uint16_t port = 0, ListenOptions options = {});

// The port a socket of either family is bound to; 0 when it is not.
std::uint16_t local_port(int fd);

// Distinct loopback ports that were free a moment ago (held open together so
// the system cannot hand out the same one twice).
std::vector<std::uint16_t> free_ports(std::size_t n);

}  // namespace quillora::test
