// worker_thread on Windows: a thread whose stack reserves worker_stack_size of address space.
#include <process.h>
#include <windows.h>

#include <cstdint>

#include "worker_thread.h"

struct worker_thread::native {
  HANDLE thread = nullptr;
};

namespace {

unsigned __stdcall run_body(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return 0;
}

}  // namespace

worker_thread::worker_thread() : handle_(std::make_unique<native>()) {}

bool worker_thread::launch() {
  const std::uintptr_t thread =
      ::_beginthreadex(nullptr, static_cast<unsigned>(worker_stack_size), run_body, &body_,
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // _beginthreadex returns the thread's handle as an integer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  handle_->thread = reinterpret_cast<HANDLE>(thread);
  return thread != 0;
}

worker_thread::~worker_thread() {
  if (handle_->thread == nullptr) return;
  ::WaitForSingleObject(handle_->thread, INFINITE);
  ::CloseHandle(handle_->thread);
}
