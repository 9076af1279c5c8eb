/*
 * Gets ports from the kernel by binding to port 0 and reading back the number it chose. free_port
 * gives the socket up at once, while ClosedPort keeps it bound for its lifetime. listens_on joins
 * two views of Linux's /proc: the inodes of listening sockets and the descriptors a process holds.
 */
#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zelk::testing {

namespace {
// A socket bound to a free 127.0.0.1 port; returns the port.
int bind_free(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Closed here because a ClosedPort whose constructor throws never runs its destructor.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("free_port: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Inodes of the sockets listening on the port, from a /proc/net/tcp-form table.
void listening_inodes(const char* table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, that is
    // 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
}
}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int port = bind_free(fd);
  ::close(fd);
  return port;
}

// Relies on fd_ being declared before port_: members are initialised in that order, and bind_free
// needs the open socket.
ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(bind_free(fd_)) {}

ClosedPort::~ClosedPort() { ::close(fd_); }

bool listens_on(pid_t pid, int port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return false;
  std::error_code ec;
  // If the directory can't be opened, say because the process is gone, the loop has no entries and
  // the answer is false.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Socket links read "socket:[12345]": 8 characters before the inode and one after, so 14 - 9 =
    // 5 characters are taken.
    if (!ec && target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace zelk::testing
