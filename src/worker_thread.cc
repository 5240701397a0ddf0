// worker_thread: what does not depend on the platform.
#include "worker_thread.h"

#include <new>
#include <utility>

std::unique_ptr<worker_thread> worker_thread::start(std::function<void()> body) noexcept {
  try {
    // Everything the thread will use is allocated before it starts, so no failure after that
    // point can leave a running thread without its object.
    std::unique_ptr<worker_thread> t(new worker_thread());
    t->body_ = std::move(body);
    if (!t->launch()) return nullptr;
    return t;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
