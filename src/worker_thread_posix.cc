// worker_thread on POSIX: a pthread with its stack size set.
#include <pthread.h>

#include <algorithm>
#include <climits>

#include "worker_thread.h"

// running is set only when pthread_create succeeds; the destructor joins only then.
struct worker_thread::native {
  pthread_t thread{};
  bool running = false;
};

namespace {

void* run_body(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

worker_thread::worker_thread() : handle_(std::make_unique<native>()) {}

bool worker_thread::launch() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  // pthread_attr_setstacksize fails for sizes below PTHREAD_STACK_MIN, so the larger of the two is
  // asked for.
  const std::size_t stack = std::max<std::size_t>(worker_stack_size, PTHREAD_STACK_MIN);
  int error = ::pthread_attr_setstacksize(&attr, stack);
  // The thread calls through &body_, which stays valid because the destructor joins before the
  // object goes.
  if (error == 0) error = ::pthread_create(&handle_->thread, &attr, run_body, &body_);
  ::pthread_attr_destroy(&attr);
  handle_->running = error == 0;
  return handle_->running;
}

worker_thread::~worker_thread() {
  if (handle_->running) ::pthread_join(handle_->thread, nullptr);
}
