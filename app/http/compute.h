// The compute pool: threads for work that would hold an event loop longer than some tens of
// microseconds (large documents, catalogue scans, big playlists). A handler awaits the work and
// resumes on its own loop; the loops themselves only move bytes.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::http {

// The process's compute threads, one per core, started at first use.
boost::asio::thread_pool& compute_pool();

// Runs `work` on the compute pool and returns its result (or rethrows its exception) on the loop
// of the awaiting coroutine. `work` must not touch the loop's clients: it is plain computation.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_compute_pool(F work) {
  using Result = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      compute_pool().get_executor(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace zelk::http
