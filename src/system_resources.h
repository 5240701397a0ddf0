// system_resources: what the system lets this process use, which a run sizes itself by.
//
// read_system_resources() asks the system (system_resources_posix.cc,
// system_resources_win32.cc); run_sizing.h turns the answer into the run's threads, ring and the
// replacement batch's share, as pure functions, so that any answer can be tried in-process. A
// run may be handed resources in place of the real ones (run_settings::resources), to be sized
// as if under a low limit without touching the process's own.
#ifndef VOSTREL_DAT_SYSTEM_RESOURCES_H_
#define VOSTREL_DAT_SYSTEM_RESOURCES_H_

#include <optional>

struct system_resources {
  // Descriptors the process may still open under its limit: the limit less those open now, the
  // ones it inherited included (a parent such as a build system may leave hundreds open). None
  // where the system sets no small limit on them (Windows handles).
  std::optional<long> free_descriptors = std::nullopt;
  // Address space the process may still map under its limit (ulimit -v); none when no limit is
  // set or the space in use can't be read.
  std::optional<long> free_address_space = std::nullopt;
  // The cores this process may run on (affinity, container limits), not all the machine has; 0
  // when the system can't say.
  int cores = 0;
};

// The resources as the system reports them now.
system_resources read_system_resources();

#endif  // VOSTREL_DAT_SYSTEM_RESOURCES_H_
