// tool_process_main: the process around tool_main.
#include "tool_process.h"

#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

int tool_process_main(int argc, char** argv, const run_settings& settings) {
#ifdef _WIN32
  // Lines end in "\n" alone on every platform: nothing the tool prints is translated.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
  return tool_main(argc, argv, std::cout, std::cerr, settings);
}
