// Loopback ports for test servers: free ones, held-closed ones, and whether a given process is the
// one listening on a port (so that a test never takes another test's server for its own).
#pragma once

#include <sys/types.h>

namespace zelk::testing {

// A free TCP port on 127.0.0.1 (bound once and released).
int free_port();

// A 127.0.0.1 port that refuses connections for as long as this lives: it is held bound without
// listening, so no other process (another test's server) can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether process pid has a socket listening on the TCP port (IPv4 or IPv6).
bool listens_on(pid_t pid, int port);

}  // namespace zelk::testing
