// tool_process_main: the tool as a process. It prepares what a process can inherit in a bad
// state (standard descriptors, signal dispositions), sets up the console streams, runs tool_main
// and reports a console that could not be written.
#ifndef VOSTREL_DAT_TOOL_PROCESS_H_
#define VOSTREL_DAT_TOOL_PROCESS_H_

#include "main.h"

// Runs tool_main on the process's own console; returns the exit status.
int tool_process_main(int argc, char** argv, const run_settings& settings);

#endif  // VOSTREL_DAT_TOOL_PROCESS_H_
