// Extraction: every member of the directory from the archive to a file of its name.
//
// One member takes three steps, which a sequential run makes back to back and a parallel run
// (parallel_extraction.h) spreads over threads:
//   prepare_member  on the calling thread, in member order: range checks, the Ogg test (four
//                   bytes), the name checks, the output's directory resolved, and only then the
//                   member's first bytes, read through the archive's read-ahead window;
//   fill_member     on any thread: the file created unnamed and filled;
//   finish_member   on the calling thread, in member order: the file named, and the member's
//                   error, if any, reported once its output is gone.
// Whatever depends on what earlier members did to the disk (a name an earlier member created or
// replaced) is settled in finish_member, so messages and files end exactly as in a sequential
// run whatever the threads do. The steps know nothing of how they are scheduled: the driver
// (main.cc) chooses between extract_in_order below and extract_in_parallel.
#ifndef VOSTREL_DAT_EXTRACTION_H_
#define VOSTREL_DAT_EXTRACTION_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "archive_file.h"
#include "directory_cursor.h"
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
struct extraction {
  archive_source& window;  // the archive through its read-ahead window; calling thread only
  archive_source& shared;  // the same archive, safe to read from any thread
  std::int64_t data_start;
  output_dir& out_dir;
  std::ostream& err;
  // Where files that replace existing names wait to be made durable, and the lines reported
  // meanwhile; without one, such files are renamed at once. Calling thread only.
  replacement_batch* replacements = nullptr;
};

// One member on its way from the archive to its file.
struct member_job {
  enum class stage {
    skipped,  // nothing to write and nothing to say: an empty name
    failed,   // `error` says why; nothing is left on disk
    to_fill,  // prepared; fill_member comes next
    at_turn,  // finish_member must resolve, create and fill it itself, in member order
    filled,   // the file is complete and unnamed, or holds what the archive has of it
  };

  // Makes the job ready for the member at `member_index` in the directory, keeping buffer
  // capacity.
  void reset(std::int32_t member_index);

  // Lets go of the file and of any error an earlier attempt left, and leaves the job at_turn, for
  // finish_member to place, create and fill again in member order.
  void leave_for_turn();

  std::int32_t index = 0;
  stage state = stage::skipped;
  std::string name;        // the output name: the stored name, plus ".ogg" for an Ogg member
  std::int64_t start = 0;  // archive position of the member's first byte
  std::int64_t size = 0;   // the member's declared size
  std::int64_t skip = 0;   // prefix bytes not written: stream_prefix_size for an Ogg member
  std::vector<unsigned char> head;  // the member's first bytes, as far as the archive holds them
  std::int64_t copied = 0;          // bytes of the member (prefix included) that reached the file
  output_file file;
  std::string error;
  // The last attempt found no file descriptor free (EMFILE, ENFILE), or no memory for its copy
  // buffer. Ahead of the member's turn that leaves it at_turn; a run with other members in flight
  // lets go of them and tries again.
  bool out_of_descriptors = false;
  bool out_of_memory = false;
  bool short_of_resources() const { return out_of_descriptors || out_of_memory; }
};

// Decides what becomes of the member `node` describes and, once it is to make a file, reads its
// first bytes; takes everything it needs from the node, which may go away afterwards. A member
// that makes no file reads at most the four bytes of its Ogg test. With `at_turn` false (the
// member's predecessors are not named yet), a directory that can't be resolved is left for
// finish_member to try again in member order, which reads the first bytes then; out_of_descriptors
// tells when the reason was a want of file descriptors.
void prepare_member(extraction& run, member_job& job, const entry_node& node, bool at_turn);

// Creates the member's file and copies the member into it, through `buffer` where the kernel
// can't copy. With `named_ok` false (not the thread that handles interrupts, and not the member's
// turn) a file system without unnamed files, or a want of file descriptors or of memory, leaves
// the member at_turn. At the member's turn a buffer that can't be had fails this member alone, as
// any other error would, whatever the thread count.
void fill_member(extraction& run, member_job& job, std::vector<unsigned char>& buffer,
                 bool named_ok);

// For a job left at_turn: resolves, creates and fills it on this thread, as the sequential run
// would. No effect on a job in any other state.
void fill_at_turn(extraction& run, member_job& job, std::vector<unsigned char>& buffer);

// Names the filled file, or does what prepare_member and fill_member left for the member's
// turn; reports the member's error on run.err. Returns false when it reported one.
bool finish_member(extraction& run, member_job& job, std::vector<unsigned char>& buffer);

// Copies `member` to a file of its name, or, for a member that carries an Ogg stream behind its
// prefix, the stream alone to NAME.ogg: the three steps back to back, in `job` (reset for the
// member) and through `buffer`, both reused across members. Returns false when it reported an
// error.
bool extract_entry(extraction& run, const directory_member& member, member_job& job,
                   std::vector<unsigned char>& buffer);

// Extracts every member `members` hands out, one after another on the calling thread. Returns
// false when any member reported an error.
bool extract_in_order(extraction& run, directory_cursor& members);

#endif  // VOSTREL_DAT_EXTRACTION_H_
