// The tool with its thread count set, for the benchmark's thread sweep (the tool itself chooses
// its threads from the cores and takes no option for it). Built for the benchmark only.
//
//   tool_threads N ARCHIVE   runs the tool over ARCHIVE with N threads writing members' files
//                            (0: chosen from the cores, as the tool does; 1: sequential)
#include <charconv>
#include <cstdio>
#include <string_view>

#include "tool_process.h"

int main(int argc, char** argv) {
  int threads = -1;
  if (argc == 3) {
    const std::string_view count = argv[1];
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), threads);
    if (error != std::errc() || end != count.data() + count.size()) threads = -1;
  }
  if (threads < 0) {
    (void)std::fputs("usage: tool_threads N ARCHIVE\n", stderr);
    return 2;
  }
  // The tool sees "PROGRAM ARCHIVE", as if started by its own name.
  argv[1] = argv[0];
  return tool_process_main(argc - 1, argv + 1, run_settings{.threads = threads});
}
