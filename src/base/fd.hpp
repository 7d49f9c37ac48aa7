#pragma once
// Descriptor ownership and the small loops every reader and writer of a
// descriptor needs (EINTR, short reads and writes), plus close-on-exec and
// non-blocking set-up done with fcntl so that it reads the same on Linux and
// macOS (neither SOCK_CLOEXEC nor pipe2 exists on the latter).
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/handle.hpp"

namespace quillora {

namespace detail {
// close's result is dropped: the descriptor is gone either way, and a retry
// could close one another thread has just opened.
inline void close_fd(int fd) noexcept { (void)::close(fd); }
}  // namespace detail

using UniqueFd = handle<int, detail::close_fd, -1>;

// Errors are errno values.
using FdResult = std::expected<void, int>;

FdResult set_close_on_exec(int fd);
FdResult set_nonblocking(int fd);

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};
// Both ends close-on-exec; both non-blocking when asked.
std::expected<Pipe, int> make_pipe(bool nonblocking = false);
// A close-on-exec socket (type without flags), non-blocking when asked.
std::expected<UniqueFd, int> make_socket(int domain, int type, bool nonblocking = false, int protocol = 0);
// The next connection on a listener, close-on-exec, non-blocking when asked.
std::expected<UniqueFd, int> accept_connection(int listener, bool nonblocking = false);

// Writes every byte, through short writes and EINTR.
FdResult write_all(int fd, std::string_view bytes);
// Reads until the buffer is full or end of file; returns how many bytes came.
std::expected<std::size_t, int> read_full(int fd, void* buffer, std::size_t size);
// Reads until end of file, keeping at most limit bytes (the rest is read and
// dropped, so a writer never blocks on us); truncated tells which.
struct ReadOutcome {
    std::string bytes;
    bool truncated = false;
};
std::expected<ReadOutcome, int> read_to_end(int fd, std::size_t limit);

}  // namespace quillora
