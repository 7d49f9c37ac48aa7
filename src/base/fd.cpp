/*
 * Wraps POSIX descriptor calls so that each new descriptor comes back owned by a UniqueFd, with
 * close-on-exec set and non-blocking mode if asked, and any failure comes back as its errno value.
 * Pipes, sockets and accepted connections all pass through prepared. The read and write helpers
 * retry on EINTR and loop over partial transfers.
 */
#include "base/fd.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

namespace quillora {
namespace {

// Reads the current flags with the get command and ORs the new flag in, so other flags are kept;
// if the flag is already set, nothing is written.
FdResult add_flag(int fd, int get, int set, int flag) {
    int flags = ::fcntl(fd, get);
    if (flags < 0) return std::unexpected(errno);
    if ((flags & flag) == flag) return {};
    if (::fcntl(fd, set, flags | flag) != 0) return std::unexpected(errno);
    return {};
}

// A descriptor another thread's fork sees before its flag is set is closed in
// the child anyway: the spawner passes nothing beyond 0-2 to any child.
std::expected<UniqueFd, int> prepared(int raw, bool nonblocking) {
    // A negative raw value means the call before failed, and errno still holds its reason.
    if (raw < 0) return std::unexpected(errno);
    // Owned before the flags are set, so a failure while setting them still closes the descriptor.
    UniqueFd fd(raw);
    if (auto r = set_close_on_exec(fd.get()); !r) return std::unexpected(r.error());
    if (nonblocking) {
        if (auto r = set_nonblocking(fd.get()); !r) return std::unexpected(r.error());
    }
    return fd;
}

}  // namespace

FdResult set_close_on_exec(int fd) { return add_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC); }
FdResult set_nonblocking(int fd) { return add_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK); }

std::expected<Pipe, int> make_pipe(bool nonblocking) {
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected(errno);
    UniqueFd r(fds[0]), w(fds[1]);
    // Both ends are prepared before either result is checked; when one fails, the other is closed
    // by its UniqueFd on return.
    auto read_end = prepared(r.release(), nonblocking);
    auto write_end = prepared(w.release(), nonblocking);
    if (!read_end) return std::unexpected(read_end.error());
    if (!write_end) return std::unexpected(write_end.error());
    return Pipe{std::move(*read_end), std::move(*write_end)};
}

std::expected<UniqueFd, int> make_socket(int domain, int type, bool nonblocking, int protocol) {
    return prepared(::socket(domain, type, protocol), nonblocking);
}

// Only EINTR is retried; any other failure, such as EAGAIN on an empty non-blocking queue, comes
// back as its errno.
std::expected<UniqueFd, int> accept_connection(int listener, bool nonblocking) {
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0 && errno == EINTR) continue;
        return prepared(fd, nonblocking);
    }
}

FdResult write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // A short write drops what was written and loops on the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::size_t, int> read_full(int fd, void* buffer, std::size_t size) {
    auto* at = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, at + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // A read of 0 means end of file, so the count returned falls short of size only at end of
        // file.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::expected<ReadOutcome, int> read_to_end(int fd, std::size_t limit) {
    ReadOutcome outcome;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        // Bytes past the limit are still read but thrown away, and truncated is set: with a limit
        // of 10000, two 8192-byte reads keep 8192 and then 1808 bytes.
        std::size_t room = limit - outcome.bytes.size();
        std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
        outcome.bytes.append(chunk, take);
        if (take < static_cast<std::size_t>(n)) outcome.truncated = true;
    }
    return outcome;
}

}  // namespace quillora
