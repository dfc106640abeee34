// A small HTTP CONNECT proxy for tests of the road through a proxy: every host name it is asked
// for stands for 127.0.0.1, so that a client can use a name that is not loopback (loopback hosts
// never go through a proxy) and still reach the sandbox. It can be told to refuse every tunnel.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/error.h"

namespace sandbox {

class TunnelProxy {
 public:
  TunnelProxy();
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  // Binds 127.0.0.1 on any free port and starts accepting.
  base::Status start();
  void stop();
  int port() const { return port_; }

  // 0: open tunnels; otherwise answer every CONNECT with this status.
  void setRefusal(int status);
  // CONNECT requests received, refused ones included.
  int requests() const;
  void resetCounters();

  struct State;

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::shared_ptr<State> state_;
  std::thread acceptThread_;
};

}  // namespace sandbox
