/*
 * Posts a parked waiter's handler with its error code to the waiter's executor, or the runtime's
 * if unset.
 */
#include "rt/wait.hpp"

#include "rt/runtime.hpp"

#include <boost/asio/post.hpp>

namespace rt::detail {

void resume(WaitHandler handler, boost::system::error_code ec) {
  auto ex = handler.executor ? handler.executor : runtime().executor();
  boost::asio::post(ex, [h = std::move(handler.handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace rt::detail
