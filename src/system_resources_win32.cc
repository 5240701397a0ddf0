// read_system_resources on Windows: handles have no small per-process limit and there is no
// address-space limit to ask for, so only the cores are read.
#include <thread>

#include "system_resources.h"

system_resources read_system_resources() {
  return {.free_descriptors = std::nullopt,
          .free_address_space = std::nullopt,
          .cores = static_cast<int>(std::thread::hardware_concurrency())};
}
