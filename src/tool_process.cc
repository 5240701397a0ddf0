// tool_process_main: the process around tool_main.
#include "tool_process.h"

#include <array>
#include <cstdlib>
#include <exception>

#include "console.h"
#include "interrupt.h"
#include "messages.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::terminate_handler runtime_terminate = nullptr;  // the handler std::set_terminate replaced

// The C++ runtime ends the process through std::terminate with no exception in flight when it
// can't allocate the exception for a failed allocation: memory is so short (an address-space
// limit, say) that even its emergency reserve could not be set up. That is the run running out of
// memory, and it ends as one that does: its temporary names removed, "error: out of memory", and
// the status of a run that reported an error. Anything else that reaches std::terminate is a
// fault of the tool, reported and aborted by the runtime as before, once the names are removed.
[[noreturn]] void on_terminate() {
  remove_pending_names();
  if (std::current_exception() == nullptr) {
    write_at_once(2, messages::error);
    write_at_once(2, messages::out_of_memory);
    write_at_once(2, "\n");
    std::_Exit(exit_member_errors);
  }
  if (runtime_terminate != nullptr) runtime_terminate();
  std::abort();
}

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

#ifdef _WIN32
// The command line as Windows holds it, in UTF-16, converted to UTF-8. The narrow argv the C
// runtime makes goes through the ANSI code page, which loses every character outside it: an
// archive path in Japanese on a Western system, or an emoji anywhere. file_archive::open takes
// the path back to UTF-16. Empty when the command line can't be read.
std::vector<std::string> utf8_arguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(bytes > 0 ? bytes : 1), '\0');
    if (bytes > 0) {
      ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), bytes, nullptr, nullptr);
    }
    arg.pop_back();  // the terminator WideCharToMultiByte wrote
    args.push_back(std::move(arg));
  }
  ::LocalFree(static_cast<HLOCAL>(wide));
  return args;
}
#endif

}  // namespace

int tool_process_main(int argc, char** argv, const run_settings& settings) {
  const std::array<bool, 3> closed = fill_closed_standard_descriptors();
#ifdef _WIN32
  // Lines end in "\n" alone on every platform: nothing the tool prints is translated.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
#endif
  install_interrupt_handlers();
  runtime_terminate = std::set_terminate(on_terminate);
  console_stream out(1, closed[1]);
  console_stream err(2, closed[2]);
#ifdef _WIN32
  const std::vector<std::string> args = utf8_arguments();
  std::vector<const char*> utf8_argv;
  utf8_argv.reserve(args.size() + 1);
  for (const std::string& a : args) utf8_argv.push_back(a.c_str());
  utf8_argv.push_back(nullptr);
  if (!args.empty()) {
    return tool_main(static_cast<int>(args.size()), utf8_argv.data(), out, err, settings);
  }
#endif
  return tool_main(argc, argv, out, err, settings);
}
