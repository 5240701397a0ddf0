// Extraction: one member of the directory from the archive to a file of its name.
//
// A member takes these steps, whatever the thread count (pipeline.h runs them):
//   decide_member  on the naming thread, in member order: range checks, the Ogg test (four
//                  bytes), the name checks, the output's directory resolved, and only then the
//                  member's first bytes, read through the archive's read-ahead layer;
//   fill_member    on any thread: the file created unnamed and filled;
//   name_member    on the naming thread, at its turn: the file named, or handed to the
//                  replacement batch where its name exists;
//   report_member  on the naming thread, at its turn: the member's line, if any.
// make_at_turn runs whatever a job still needs before its report, at its turn.
//
// Whatever depends on what earlier members did to the disk (a name an earlier member created or
// replaced) is settled at the member's turn, so messages and files end exactly as in a run on
// one thread whatever the workers do. A step that can't be done ahead of the turn, or that ran
// short of space, descriptors or memory there, puts the job off to its turn, where it is decided
// again from its record and made then.
#ifndef VOSTREL_DAT_EXTRACTION_H_
#define VOSTREL_DAT_EXTRACTION_H_

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "archive_file.h"
#include "entry_list.h"
#include "output_dir.h"
#include "output_file.h"
#include "status.h"

// A job holds at most this much of its member in memory (its head); the rest of a member is
// copied by the kernel or, where it can't, through a copy buffer of at most
// member_copy_buffer_size bytes, one per thread.
inline constexpr long member_head_size = 64L << 10;
inline constexpr long member_copy_buffer_size = 1L << 20;

class replacement_batch;

// What the steps need from the run.
struct run_context {
  archive_source& read_ahead;  // the archive through its read-ahead layer; naming thread only
  archive_source& shared;      // the same archive, safe to read from any thread
  std::int64_t data_start;
  output_dir& out_dir;
  // Where files that replace existing names wait to be made durable, and where every member's
  // line goes, so that lines stay in member order behind them. Naming thread only.
  replacement_batch& replacements;
};

// Whether a step runs at the member's turn (every earlier member named) or ahead of it. Ahead, a
// step leaves for the member's turn whatever an earlier member, or a shortage the jobs in flight
// cause, may change; at its turn, the outcome is final.
enum class member_turn : unsigned char { ahead, reached };

// One member on its way from the archive to its file.
class member_job {
 public:
  // Where the member stands.
  enum class stage : unsigned char {
    empty,    // holds no member yet: reset, not yet decided
    skipped,  // nothing to write and nothing to say (an empty name)
    decided,  // placed and its head read: fill_member comes next
    filled,   // the file is complete and not yet named, or holds what the archive has of it
    put_off,  // to be decided again and made at its turn; `end` says why when a shortage did it
    named,    // named, or waiting in the replacement batch, which reports it
    ended,    // no file: `end` says why (a failure, a refusal, or a shortage)
  };

  member_job();

  // Makes the job ready for the member at `member_index` in the directory, keeping buffer
  // capacity.
  void reset(std::int32_t member_index);

  // Who holds a decided job besides the naming thread: nobody, the worker pool's queue, or a
  // thread filling it. Only the pool moves it; the job is the naming thread's whenever it is
  // none.
  enum class hold : unsigned char { none, queued, filling };

  // The stage is read and moved by whichever thread holds the job. The pool hands a job over by
  // moving its hold, and a thread that sees it back at none may read what the filling thread
  // wrote, the stage among it.
  stage state() const { return state_; }
  void enter(stage next) { state_ = next; }
  hold held() const { return hold_.load(std::memory_order_acquire); }
  void hand_to(hold next) { hold_.store(next, std::memory_order_release); }
  bool in_pool() const { return held() != hold::none; }
  // Ended, or put off, for want of space, descriptors or memory: the run may have held what it
  // lacked.
  bool short_of_resources() const {
    const stage s = state();
    return (s == stage::ended || s == stage::put_off) && end.shortage();
  }

  // Lets go of the file and puts the job off to its turn, keeping `why` (ok unless a shortage
  // did it); returns put_off.
  [[nodiscard]] stage put_off(status why = {});

  // Discards the file and keeps `why`; returns ended.
  [[nodiscard]] stage finish(status why);

  std::int32_t index = 0;
  // From the member's record: its stored name, and its data's position and declared size.
  std::string stored_name;
  std::int64_t start = 0;
  std::int64_t size = 0;
  // Decided from the record:
  std::string name;       // the output name: the stored name, plus ".ogg" for an Ogg member
  std::int64_t skip = 0;  // prefix bytes not written: stream_prefix_size for an Ogg member
  std::vector<unsigned char> head;  // the member's first bytes, as far as the archive holds them
  std::int64_t copied = 0;          // bytes of the member (prefix included) that reached the file
  output_file file;
  bool file_waits = false;  // named: the file waits in the replacement batch, which reports it
  status end;               // why the member ended without a file, or was put off for a shortage

 private:
  stage state_ = stage::empty;
  std::atomic<hold> hold_{hold::none};
};

// Takes what the member `node` describes into the reset job, then decides what becomes of it; the
// node may go away afterwards. A member that makes no file reads at most the four bytes of its Ogg
// test. Ahead of its turn, a member whose path passes through a name a waiting replacement will
// replace, or that runs short of descriptors or memory, is put off to its turn; any other
// outcome is final, as it would be at its turn.
void decide_member(run_context& run, member_job& job, const entry_node& node, member_turn turn);

// Takes what the member `node` describes into the reset job and puts it off to its turn, where it
// is decided: for a member whose path an earlier member may yet change.
void put_off_member(const run_context& run, member_job& job, const entry_node& node);

// Creates the decided member's file and copies the member into it, through `buffer` where the
// kernel can't copy. Ahead of its turn, a file system without unnamed files (a member under a
// temporary name must be written on the thread that handles interrupts), or a want of
// descriptors, space or memory, puts the job off to its turn. Returns the stage the job is to
// enter (filled, ended or put_off); the caller enters it, so a worker publishes its job in one
// store.
[[nodiscard]] member_job::stage fill_member(run_context& run, member_job& job,
                                            std::vector<unsigned char>& buffer, member_turn turn);

// The member's turn, for a job no worker holds: decides a job put off again and fills it, fills a
// decided job, and names a filled one, on this thread. Leaves the job named, skipped or ended.
void make_at_turn(run_context& run, member_job& job, std::vector<unsigned char>& buffer);

// Reports the member's outcome (its error, or a member cut short) through the replacement batch:
// the member's last step, at its turn. Returns false when it reported an error.
bool report_member(run_context& run, const member_job& job);

#endif  // VOSTREL_DAT_EXTRACTION_H_
