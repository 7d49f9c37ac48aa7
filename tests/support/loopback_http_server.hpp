#pragma once
// A tiny HTTP/1.0 server on 127.0.0.1 with canned answers per path, for
// probing with the real curl. One connection at a time, like the probes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.hpp"

namespace quillora::test {

struct CannedReply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before anything is sent
    std::string location;                // sent as Location when not empty
};

class LoopbackHttpServer {
public:
    // Listens on the given port, or with 0 on one the system picks.
    explicit LoopbackHttpServer(std::uint16_t port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    void set(const std::string& path, CannedReply reply);  // unknown paths get 404
    int hits(const std::string& path) const;

private:
    void serve();
    void answer(int client);

    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, CannedReply> replies_;
    std::map<std::string, int> hits_;
    std::thread thread_;
};

}  // namespace quillora::test
