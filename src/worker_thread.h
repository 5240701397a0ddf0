// worker_thread: a thread for the extraction's workers, started with a small stack.
//
// A worker's own frames are shallow: it creates a file and copies into it, and its copy buffer
// lives on the heap. A new thread otherwise gets the process's stack size, often 8 MiB of
// address space each, and under an address-space limit (ulimit -v) those stacks alone could leave
// the run too little for what it must hold.
#ifndef VOSTREL_DAT_WORKER_THREAD_H_
#define VOSTREL_DAT_WORKER_THREAD_H_

#include <cstddef>
#include <functional>
#include <memory>

// The stack a worker gets: ample for its frames, sanitizers' larger ones included.
inline constexpr std::size_t worker_stack_size = std::size_t{512} << 10;

class worker_thread {
 public:
  // Runs `body` on a new thread. Returns nullptr when the system can't start one (a thread limit,
  // or no memory for its stack or for this object): the caller makes do with the threads it has.
  static std::unique_ptr<worker_thread> start(std::function<void()> body) noexcept;

  // Waits for the body to return.
  ~worker_thread();
  worker_thread(const worker_thread&) = delete;
  worker_thread& operator=(const worker_thread&) = delete;

  struct native;  // the platform's handle, in worker_thread_posix.cc or worker_thread_win32.cc

 private:
  worker_thread();
  // Starts the thread on body_; false when the system can't.
  bool launch();

  std::unique_ptr<native> handle_;
  std::function<void()> body_;
};

#endif  // VOSTREL_DAT_WORKER_THREAD_H_
