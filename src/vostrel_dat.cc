// The vostrel_dat executable.
#include "tool_process.h"

int main(int argc, char** argv) { return tool_process_main(argc, argv, run_settings{}); }
