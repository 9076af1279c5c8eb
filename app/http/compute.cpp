/*
 * Builds the process's one thread pool on the first call.
 */
#include "app/http/compute.h"

#include <algorithm>
#include <thread>

namespace zelk::http {

boost::asio::thread_pool& compute_pool() {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one thread.
  static boost::asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace zelk::http
