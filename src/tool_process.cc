// tool_process_main: the process around tool_main.
#include "tool_process.h"

#include <array>

#include "console.h"
#include "interrupt.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Which of the standard descriptors 0, 1 and 2 were closed when the process started. Each closed
// one is filled with /dev/null: otherwise the next file opened would get its number, and console
// text written to it would land in the archive's place or in a member's file.
std::array<bool, 3> fill_closed_standard_descriptors() {
  std::array<bool, 3> closed{};
#ifndef _WIN32
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    closed[static_cast<std::size_t>(fd)] = true;
    // open() takes the lowest free number, which is this one: lower ones are open by now.
    const int filler = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (filler >= 0 && filler != fd) ::close(filler);
  }
#endif
  return closed;
}

}  // namespace

int tool_process_main(int argc, char** argv, const run_settings& settings) {
  const std::array<bool, 3> closed = fill_closed_standard_descriptors();
#ifdef _WIN32
  // Lines end in "\n" alone on every platform: nothing the tool prints is translated.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
#endif
  install_interrupt_handlers();
  console_stream out(1, closed[1]);
  console_stream err(2, closed[2]);
  return tool_main(argc, argv, out, err, settings);
}
