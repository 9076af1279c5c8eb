// Test harness: runs one coroutine to its end on a loop of its own and returns its result (or
// rethrows its exception), for tests of code that awaits the stores.
#pragma once

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zelk::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  // Connections opened on the loop keep it busy: run it only until the work is done.
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return result.get();
}

}  // namespace zelk::testing
