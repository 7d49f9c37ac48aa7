// macOS: libproc describes each of a process's socket descriptors, including
// a TCP socket's state and local address.
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>

#include <algorithm>
#include <vector>

#include "base/process_tree.hpp"
#include "probes/ownership.hpp"

namespace quillora {
namespace {

// Whether the process holds a listening TCP socket that a connection to
// 127.0.0.1:port reaches: bound to 127.0.0.1 (plain or IPv4-mapped) or to the
// wildcard address.
bool holds_listener(pid_t pid, std::uint16_t port) {
    int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (bytes <= 0) return false;
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 16);
    bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (bytes <= 0) return false;
    fds.resize(std::min(fds.size(), static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo)));

    for (const auto& fd : fds) {
        if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
        socket_fdinfo info{};
        if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info) continue;
        if (info.psi.soi_kind != SOCKINFO_TCP) continue;
        const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
        if (tcp.tcpsi_state != TSI_S_LISTEN) continue;
        const in_sockinfo& in = tcp.tcpsi_ini;
        if (ntohs(static_cast<std::uint16_t>(in.insi_lport)) != port) continue;
        if (in.insi_vflag & INI_IPV4) {
            const std::uint32_t address = in.insi_laddr.ina_46.i46a_addr4.s_addr;
            if (address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY)) return true;
        } else if (in.insi_vflag & INI_IPV6) {
            const in6_addr& address = in.insi_laddr.ina_6;
            if (IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
            if (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127 && address.s6_addr[13] == 0 &&
                address.s6_addr[14] == 0 && address.s6_addr[15] == 1)
                return true;
        }
    }
    return false;
}

}  // namespace

// Another user's sockets are not visible here, so unlike on Linux the check
// cannot see a rival listener; it asks that our tree holds the one a
// connection reaches. A rival bound to 127.0.0.1 first would have made our
// child's own bind fail, and the probe then never counts an answer.
bool listener_owned_by(pid_t root, std::uint16_t port) {
    if (root <= 0) return false;
    if (holds_listener(root, port)) return true;
    const auto tree = descendants_of(root);
    return std::any_of(tree.begin(), tree.end(), [&](pid_t pid) { return holds_listener(pid, port); });
}

}  // namespace quillora
