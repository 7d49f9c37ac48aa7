// Linux: the kernel names the listening socket a connection would reach, by
// inode (socket diagnostics, or else its socket tables); the process tree's
// descriptors name the inodes it holds.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process_tree.hpp"
#include "probes/ownership.hpp"

namespace quillora {
namespace {

// Listening sockets a connection to 127.0.0.1:port can reach, by inode. The
// kernel hands the connection to a socket bound to 127.0.0.1 itself before
// one bound to the wildcard address, so the exact ones decide when present.
struct Listeners {
    std::vector<unsigned long> exact;
    std::vector<unsigned long> wildcard;
};

// The tables print each 32-bit word of an address as the hex of its value in
// host byte order: "0100007F" is 127.0.0.1 on a little-endian machine.
std::string table_word(const unsigned char (&bytes)[4]) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

template <class T>
bool parse(std::string_view text, T& out, int base) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc() && end == text.data() + text.size();
}

void scan_table(const char* table, std::uint16_t port, bool ipv6, Listeners& out) {
    static const unsigned char kLoopback[4] = {127, 0, 0, 1};
    static const unsigned char kZero[4] = {0, 0, 0, 0};
    static const unsigned char kMappedMark[4] = {0, 0, 0xff, 0xff};
    const std::string zero = table_word(kZero);
    const std::string exact =
        ipv6 ? zero + zero + table_word(kMappedMark) + table_word(kLoopback) : table_word(kLoopback);
    const std::string any = ipv6 ? zero + zero + zero + zero : zero;
    constexpr std::string_view kListen = "0A";

    auto text = read_whole_file(table);
    if (!text) return;
    std::string_view rest = *text;
    bool header = true;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (std::exchange(header, false)) continue;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        auto fields = fields_of(line);
        if (fields.size() < 10 || fields[3] != kListen) continue;
        std::string_view local = fields[1];
        std::size_t colon = local.rfind(':');
        unsigned local_port = 0;
        unsigned long inode = 0;
        if (colon == std::string_view::npos || !parse(local.substr(colon + 1), local_port, 16) || local_port != port ||
            !parse(fields[9], inode, 10))
            continue;
        std::string_view address = local.substr(0, colon);
        if (address == exact)
            out.exact.push_back(inode);
        else if (address == any)
            out.wildcard.push_back(inode);
    }
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

std::set<unsigned long> socket_inodes_of(pid_t pid) {
    std::set<unsigned long> inodes;
    constexpr std::string_view kSocket = "socket:[";
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : entries(fd_dir)) {
        char target[64];
        std::string path = fd_dir;
        path += '/';
        path += fd;
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        std::string_view link(target, static_cast<std::size_t>(n));
        if (!link.starts_with(kSocket) || !link.ends_with(']')) continue;
        link = link.substr(kSocket.size(), link.size() - kSocket.size() - 1);
        unsigned long inode = 0;
        if (parse(link, inode, 10)) inodes.insert(inode);
    }
    return inodes;
}

std::set<unsigned long> socket_inodes_of_tree(pid_t root) {
    std::set<unsigned long> inodes = socket_inodes_of(root);
    for (pid_t pid : descendants_of(root)) inodes.merge(socket_inodes_of(pid));
    return inodes;
}

// The kernel's own answer to "which socket takes a connection to
// 127.0.0.1:port": socket diagnostics looks the address up as an arriving
// connection would, so a socket bound to 127.0.0.1 wins over the wildcard and
// an IPv6 socket that also takes IPv4 is found, all without reading any
// table of the whole system. Nothing when the kernel cannot be asked (old
// kernels, sandboxes that refuse netlink); 0 when nothing listens there.
std::optional<unsigned long> kernel_listener_inode(std::uint16_t port) {
    auto fd = make_socket(AF_NETLINK, SOCK_DGRAM, /*nonblocking=*/true, NETLINK_SOCK_DIAG);
    if (!fd) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1U << TCP_LISTEN;
    ask.request.id.idiag_sport = htons(port);
    ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd->get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask))
        return std::nullopt;
    // The kernel answers within the send; nothing queued means no answer.
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(fd->get(), answer, sizeof answer, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(n))) return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error == -ENOENT) return 0UL;
        return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->idiag_state != TCP_LISTEN) return 0UL;
    return static_cast<unsigned long>(found->idiag_inode);
}

}  // namespace

bool listener_owned_by(pid_t root, std::uint16_t port) {
    if (root <= 0) return false;
    auto inode = kernel_listener_inode(port);
    if (!inode) return listener_owned_by_tables(root, port);
    if (*inode == 0) return false;
    // The service itself holds its listener almost always; its descendants
    // are looked for (a scan of every process) only when it does not. Unlike
    // the tables, the kernel names one socket where several share the port
    // through SO_REUSEPORT; the kernel lets only the same user join such a
    // group.
    return socket_inodes_of(root).contains(*inode) || socket_inodes_of_tree(root).contains(*inode);
}

bool listener_owned_by_tables(pid_t root, std::uint16_t port) {
    if (root <= 0) return false;
    Listeners listeners;
    scan_table("/proc/net/tcp", port, false, listeners);
    scan_table("/proc/net/tcp6", port, true, listeners);
    const auto& answering = listeners.exact.empty() ? listeners.wildcard : listeners.exact;
    if (answering.empty()) return false;
    const auto ours = socket_inodes_of_tree(root);
    // Every socket that may take the connection must be ours: a port shared
    // through SO_REUSEPORT could hand it to the other holder.
    return std::all_of(answering.begin(), answering.end(), [&](unsigned long inode) { return ours.contains(inode); });
}

}  // namespace quillora
