// A child process held at one moment of its run by the preloaded libvostrel_hold
// (tests/hold_call.cc), so a test can act at exactly that moment: send a signal while a
// temporary name exists, change the archive once it is open, lower a limit mid-run.
//
// POSIX only, and only for a tool built for this system: the library must load into it.
#ifndef VOSTREL_DAT_TESTS_HELD_CHILD_H_
#define VOSTREL_DAT_TESTS_HELD_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

class held_child {
 public:
  // Starts argv with the library preloaded, to hold at `call` ("renameat": the first rename of a
  // .vostrel_dat- name; "pread": the first read of the archive; "create": the first file made for
  // a member; "link": the first unnamed file named; "KIND:N": the N-th such call; see
  // tests/hold_call.cc).
  held_child(const std::vector<std::string>& argv, child_options options, const std::string& call);
  ~held_child();
  held_child(const held_child&) = delete;
  held_child& operator=(const held_child&) = delete;

  // Waits until the child is held; false when it ended, or went on for `limit`, without holding.
  bool wait_until_held(std::chrono::milliseconds limit = std::chrono::seconds(30));

  void send(int sig) const { child_->send(sig); }
  pid_t pid() const { return child_->pid(); }

  // Lets the held child go on.
  void release();

  // Waits for the child to end, and takes what the library reported at its exit.
  child_result wait();

  // Once wait() has returned: how many calls of `kind` ("create", "link", ...) began after
  // release(), the held one included; nullopt when the child was never held or did not exit
  // normally.
  std::optional<long> calls_after_release(const std::string& kind) const;

 private:
  int notify_ = -1;   // read end: a byte when the hold begins
  int release_ = -1;  // write end: a byte or its closing ends the hold
  std::unique_ptr<child_process> child_;
  std::map<std::string, long> calls_after_release_;
};

#endif  // VOSTREL_DAT_TESTS_HELD_CHILD_H_
