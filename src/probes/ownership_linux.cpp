// Linux: the kernel's socket tables name each listening socket's inode; the
// process tree's descriptors name the inodes it holds.
#include <dirent.h>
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

#include "base/process_tree.hpp"
#include "probes/ownership.hpp"
#include "base/files.hpp"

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

std::set<unsigned long> socket_inodes_of_tree(pid_t root) {
    std::set<unsigned long> inodes;
    std::vector<pid_t> tree = descendants_of(root);
    tree.push_back(root);
    constexpr std::string_view kSocket = "socket:[";
    for (pid_t pid : tree) {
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
    }
    return inodes;
}

}  // namespace

bool listener_owned_by(pid_t root, std::uint16_t port) {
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
