// The vostrel_dat executable.
#include "tool_process.h"
#include "version.h"  // "vostrel_dat VERSION", kept in the binary

int main(int argc, char** argv) { return tool_process_main(argc, argv, run_settings{}); }
