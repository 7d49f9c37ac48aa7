#pragma once
// pipe2/SOCK_CLOEXEC/accept4 spelled portably for tests (macOS has none of them).
#include "base/fd.hpp"

namespace quillora::test {

// Like pipe2(fds, O_CLOEXEC): 0, or -1 with errno set.
inline int cloexec_pipe(int fds[2]) {
    auto pipe = make_pipe();
    if (!pipe) {
        errno = pipe.error();
        return -1;
    }
    fds[0] = pipe->read_end.release();
    fds[1] = pipe->write_end.release();
    return 0;
}

// Like socket(domain, type | SOCK_CLOEXEC, 0) / accept4(listener, 0, 0, SOCK_CLOEXEC): -1 on failure.
inline int cloexec_socket(int domain, int type) {
    auto fd = make_socket(domain, type);
    return fd ? fd->release() : -1;
}
inline int cloexec_accept(int listener) {
    auto fd = accept_connection(listener);
    return fd ? fd->release() : -1;
}

}  // namespace quillora::test
