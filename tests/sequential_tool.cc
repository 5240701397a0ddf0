// The tool with its extraction forced onto one thread, so the process tests can run against the
// sequential path as well as the parallel one. Built for tests only.
#include "tool_process.h"

int main(int argc, char** argv) {
  return tool_process_main(argc, argv, run_settings{.threads = 1});
}
