// Extraction: one member of the directory from the archive to a file of its name.
//
// A member takes three steps, whatever the thread count (pipeline.h runs them):
//   decide_member  on the naming thread, in member order: range checks, the Ogg test (four
//                  bytes), the name checks, the output's directory resolved, and only then the
//                  member's first bytes, read through the archive's read-ahead layer;
//   fill_member    on any thread: the file created unnamed and filled;
//   name_member    on the naming thread, in member order: the file named, and the member's
//                  error, if any, reported once its output is gone.
// Whatever depends on what earlier members did to the disk (a name an earlier member created or
// replaced) is settled at the member's turn, so messages and files end exactly as in a run on
// one thread whatever the workers do. A job's progress is its stage; the comments on
// member_job::stage say which step moves it where.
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
  std::ostream& err;
  // Where files that replace existing names wait to be made durable, and the lines reported
  // meanwhile; without one, such files are renamed at once. Naming thread only.
  replacement_batch* replacements = nullptr;
};

// Whether a step runs at the member's turn (every earlier member named) or ahead of it. Ahead, a
// step leaves for the member's turn whatever an earlier member, or a shortage the jobs in flight
// cause, may change; at its turn, the outcome is final.
enum class member_turn : unsigned char { ahead, reached };

// One member on its way from the archive to its file.
class member_job {
 public:
  enum class stage : unsigned char {
    skipped,        // decided: nothing to write and nothing to say (an empty name)
    decided,        // placed and its head read: fill_member comes next
    queued,         // handed to the worker threads
    filling,        // a thread is filling it
    filled,         // the file is complete and not yet named, or holds what the archive has of it
    at_turn,        // left for its turn: fill_at_turn places, creates and fills it then
    short_ahead,    // as at_turn, because descriptors or memory ran short: the run ahead shrinks
    short_at_turn,  // failed at its turn for want of descriptors or memory: tried once more if
                    // jobs in flight can let go of theirs, else reported as failed
    failed,         // making the file failed: `error` says why; nothing is left on disk
    refused,        // decided to make no file, for the reason `error` gives; never tried again
  };

  member_job();

  // Makes the job ready for the member at `member_index` in the directory, keeping buffer
  // capacity.
  void reset(std::int32_t member_index);

  // The stage is read and moved by whichever thread holds the job; the worker pool hands a job
  // over by moving it to or from queued and filling, and a thread that sees any later stage may
  // read what the filling thread wrote.
  stage state() const { return state_.load(std::memory_order_acquire); }
  void enter(stage next) { state_.store(next, std::memory_order_release); }
  bool in_pool() const {
    const stage s = state();
    return s == stage::queued || s == stage::filling;
  }

  // Lets go of the file and of any error an earlier attempt left, and leaves the job for its turn
  // (at_turn, or short_ahead when a shortage was the reason); returns that stage.
  [[nodiscard]] stage leave_for_turn(stage why = stage::at_turn);

  // Discards the file and keeps `why`; returns failed, or short_at_turn when `short_of_resources`.
  [[nodiscard]] stage fail(std::string why, bool short_of_resources = false);

  // Keeps `why`, the reason the member makes no file; returns refused.
  [[nodiscard]] stage refuse(std::string why);

  std::int32_t index = 0;
  std::string name;        // the output name: the stored name, plus ".ogg" for an Ogg member
  std::int64_t start = 0;  // archive position of the member's first byte
  std::int64_t size = 0;   // the member's declared size
  std::int64_t skip = 0;   // prefix bytes not written: stream_prefix_size for an Ogg member
  std::vector<unsigned char> head;  // the member's first bytes, as far as the archive holds them
  std::int64_t copied = 0;          // bytes of the member (prefix included) that reached the file
  output_file file;
  std::string error;

 private:
  std::atomic<stage> state_{stage::skipped};
};

// Decides what becomes of the member `node` describes and, once it is to make a file, reads its
// first bytes; takes everything it needs from the node, which may go away afterwards. A member
// that makes no file reads at most the four bytes of its Ogg test. Ahead of its turn, a directory
// that can't be resolved leaves the job for its turn, which reads the first bytes then.
// Moves a reset job to decided, skipped, refused, failed, at_turn or a short stage.
void decide_member(run_context& run, member_job& job, const entry_node& node, member_turn turn);

// Creates the decided member's file and copies the member into it, through `buffer` where the
// kernel can't copy. Ahead of its turn, a file system without unnamed files (a member under a
// temporary name must be written on the thread that handles interrupts), or a want of
// descriptors or of memory, leaves the job for its turn. Returns the stage the job is to enter
// (filled, failed or one left for the turn); the caller enters it, so a worker publishes its
// job in one store.
[[nodiscard]] member_job::stage fill_member(run_context& run, member_job& job,
                                            std::vector<unsigned char>& buffer, member_turn turn);

// The member's turn, for a job no worker holds: fills a decided job, or places, creates and fills
// one left for its turn, on this thread. A job whose file could not be made (failed, by a worker
// or here) is made once more when files wait to replace existing names, once they are in place:
// they may be what stood in its way. The same whatever thread filled the job before, so a run
// with workers ends as one without. No effect on a job that is filled, skipped or refused.
void fill_at_turn(run_context& run, member_job& job, std::vector<unsigned char>& buffer);

// Names the filled file and reports the member's error, if any, on run.err: the member's last
// step, at its turn. Returns false when it reported one.
bool name_member(run_context& run, member_job& job, std::vector<unsigned char>& buffer);

#endif  // VOSTREL_DAT_EXTRACTION_H_
