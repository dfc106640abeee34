// An HTTP or HTTPS server on 127.0.0.1 (port 0) inside the test process, counting the
// connections its requests arrived on. Link the target pellux_test_http (tests/support).
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

class LocalServer {
 public:
  LocalServer() : LocalServer(std::make_unique<httplib::Server>(), "http") {}
  // An HTTPS server with the given PEM files.
  LocalServer(const std::string& certPath, const std::string& keyPath)
      : LocalServer(std::make_unique<httplib::SSLServer>(certPath.c_str(), keyPath.c_str()),
                    "https") {}
  ~LocalServer() { stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds and serves in the background; returns once the server accepts connections.
  void start() {
    server_->set_keep_alive_max_count(100000);
    // Without it the answer's head and body leave in two segments and the client's delayed
    // acknowledgement adds some 40 ms to every exchange.
    server_->set_tcp_nodelay(true);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      connections_.insert(req.remote_port);
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }

  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Distinct client connections that requests have arrived on so far.
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return connections_.size();
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  LocalServer(std::unique_ptr<httplib::Server> server, std::string scheme)
      : server_(std::move(server)), scheme_(std::move(scheme)) {}

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<int> connections_;
  int requests_ = 0;
};

}  // namespace testsupport
