// The three steps of a member: decide, fill, name.
#include "extraction.h"

#include <algorithm>
#include <array>
#include <new>
#include <string_view>

#include "archive_reader.h"
#include "member_name.h"
#include "messages.h"
#include "replacement_batch.h"

namespace {

using stage = member_job::stage;

constexpr std::string_view ogg_capture_pattern = "OggS";
constexpr std::string_view ogg_suffix = ".ogg";

// decide_member reads up to this much of a member through the read-ahead layer; a worker copies
// the rest straight from the archive.
constexpr std::int64_t head_size = member_head_size;

// Copies beyond the head go through a buffer of at most this size where the kernel can't copy.
constexpr std::int64_t copy_chunk_size = member_copy_buffer_size;

// The one place a member's step meets a failed allocation (its head, its copy buffer, a name or
// a message on its way): the member fails with "out of memory" and the run goes on, whatever the
// thread count. A step that may be made again (a fill) is left for the member's turn when it ran
// ahead, where another thread may have held the memory, and may be tried once more at its turn
// when the jobs in flight let go of theirs. A decision can't be made again (its record is gone),
// so it fails for good.
template <class Step>
stage guarded(member_job& job, member_turn turn, bool can_retry, Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    if (!can_retry) return job.refuse(std::string(messages::out_of_memory));
    if (turn == member_turn::ahead) return job.leave_for_turn(stage::short_ahead);
    return job.fail(std::string(messages::out_of_memory), true);
  }
}

// Copies archive bytes [pos, pos + len) to the job's file, by the kernel where it can and through
// `buffer` otherwise, and sets *copied to the count copied, short only where the archive ends.
status copy_range(run_context& run, member_job& job, std::vector<unsigned char>& buffer,
                  std::int64_t pos, std::int64_t len, std::int64_t* copied) {
  // The archive's end is fixed when it is opened: a file that grows meanwhile adds nothing.
  len = std::max<std::int64_t>(0, std::min(len, run.shared.length() - pos));
  std::int64_t done = 0;
  if (const int fd = run.shared.native_handle(); fd >= 0) {
    status by_kernel = job.file.copy_from(fd, pos, len, &done);
    if (!by_kernel.is_unsupported()) {
      *copied = done;
      return by_kernel;
    }
  }
  while (done < len) {
    const std::int64_t chunk = std::min(len - done, copy_chunk_size);
    if (buffer.size() < static_cast<std::size_t>(chunk)) {
      buffer.resize(static_cast<std::size_t>(chunk));
    }
    const std::span<unsigned char> dst(buffer.data(), static_cast<std::size_t>(chunk));
    system_code read_failure;
    const std::int64_t n = run.shared.read_at(pos + done, dst, &read_failure);
    if (n < 0) return status::io(messages::cant_read_archive, read_failure);
    if (status wrote = job.file.write(dst.first(static_cast<std::size_t>(n))); !wrote.ok()) {
      return wrote;
    }
    done += n;
    if (n < chunk) break;  // the archive ends here
  }
  *copied = done;
  return {};
}

// Copies the member into the file created for it: its head, then the rest from the archive.
stage copy_member(run_context& run, member_job& job, std::vector<unsigned char>& buffer) {
  const auto held = std::span<const unsigned char>(job.head);
  if (status wrote = job.file.write(held.subspan(static_cast<std::size_t>(job.skip)));
      !wrote.ok()) {
    return job.fail(wrote.text());
  }
  job.copied = static_cast<std::int64_t>(job.head.size());
  if (job.copied == std::min(job.size, head_size) && job.copied < job.size) {
    std::int64_t rest = 0;
    if (status copied =
            copy_range(run, job, buffer, job.start + job.copied, job.size - job.copied, &rest);
        !copied.ok()) {
      return job.fail(copied.text());
    }
    job.copied += rest;
  }
  return stage::filled;
}

// Creates the file under a temporary name and fills it: the way for a system without unnamed
// files, on the thread that handles interrupts, at the member's turn. A want of descriptors
// here is retried once the members in flight have let go of theirs, as for an unnamed file.
stage fill_named(run_context& run, member_job& job, std::vector<unsigned char>& buffer) {
  if (status created = job.file.create_named(); !created.ok()) {
    return job.fail(created.text(), created.out_of_descriptors());
  }
  return copy_member(run, job, buffer);
}

// fill_member's work, once guarded.
stage fill(run_context& run, member_job& job, std::vector<unsigned char>& buffer,
           member_turn turn) {
  const status created = job.file.create_unnamed();
  if (created.ok()) return copy_member(run, job, buffer);
  if (created.is_unsupported()) {
    if (turn == member_turn::ahead) return job.leave_for_turn();
    return fill_named(run, job, buffer);
  }
  // Other members hold the descriptors; ahead of its turn, this one tries again then.
  if (created.out_of_descriptors() && turn == member_turn::ahead) {
    return job.leave_for_turn(stage::short_ahead);
  }
  return job.fail(created.text(), created.out_of_descriptors());
}

// Whether the member carries an Ogg stream: it is long enough, and bytes 64 to 67, as far as the
// archive holds them, are the signature. A probe, not a read ahead: the answer decides the output
// name, and a member whose name makes no file must cost no more than these four bytes.
// Returns 1 or 0, or -1 with *failure set.
int probe_ogg(run_context& run, const member_job& job, system_code* failure) {
  if (job.size < ogg_probe_end) return 0;
  std::array<unsigned char, ogg_capture_pattern.size()> found{};
  const std::int64_t got = run.read_ahead.probe_at(job.start + stream_prefix_size, found, failure);
  if (got < 0) return -1;
  const bool signature =
      got == static_cast<std::int64_t>(found.size()) &&
      std::equal(found.begin(), found.end(), ogg_capture_pattern.begin(),
                 [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
  return signature ? 1 : 0;
}

// Reads the member's first bytes into job.head, once its file is placed. The head holds the
// whole member for most members, so a member usually costs one copy out of the read-ahead
// layer. Returns decided, or failed.
stage read_head(run_context& run, member_job& job) {
  job.head.resize(static_cast<std::size_t>(std::min(job.size, head_size)));
  system_code failure;
  const std::int64_t got = run.read_ahead.read_at(job.start, job.head, &failure);
  if (got < 0) {
    job.head.clear();  // read again should the member be tried again
    return job.fail(messages::io_error(messages::cant_read_archive, failure));
  }
  job.head.resize(static_cast<std::size_t>(got));
  // The data is gone: the archive shrank since it was opened. No file is better than an empty
  // one that looks extracted.
  if (got == 0 && job.size > 0) return job.fail(std::string(messages::starts_past_end));
  return stage::decided;
}

// A job left for its turn before its head was read (its directory could not be resolved ahead).
bool head_pending(const member_job& job) { return job.head.empty() && job.size > 0; }

// decide_member's work, once guarded.
stage decide(run_context& run, member_job& job, const entry_node& node, member_turn turn) {
  job.name = node.name();
  job.start = run.data_start + node.offset;
  job.size = node.size;
  if (job.size < 0) return job.refuse(messages::negative_size(job.size));
  if (job.start < 0) return job.refuse(messages::starts_before_archive(node.offset));

  // Everything that decides whether the member makes a file comes before its data is read: a
  // record that makes none costs at most the four bytes of the Ogg test.
  system_code read_failure;
  const int ogg = probe_ogg(run, job, &read_failure);
  if (ogg < 0) return job.refuse(messages::io_error(messages::cant_read_archive, read_failure));
  if (ogg == 1) {
    job.skip = stream_prefix_size;
    job.name += ogg_suffix;
  }

  if (job.name.empty()) return stage::skipped;  // no file can bear an empty name
  if (const std::string reason = unsafe_name_reason(job.name); !reason.empty()) {
    return job.refuse(messages::not_extracted(reason));
  }
  // Nothing of the member is in the archive. No file is better than an empty one that looks
  // extracted.
  if (job.size > 0 && job.start >= run.read_ahead.length()) {
    return job.refuse(std::string(messages::starts_past_end));
  }
  if (status placed = job.file.place(run.out_dir, job.name); !placed.ok()) {
    const bool short_of_descriptors = placed.out_of_descriptors();
    // What an earlier member makes of the disk may change the reason; the member's turn tells,
    // once the replacements that wait are done, and reads the head then if it places the file.
    if (turn == member_turn::ahead || (run.replacements != nullptr && !run.replacements->empty())) {
      return job.leave_for_turn(short_of_descriptors ? stage::short_ahead : stage::at_turn);
    }
    return job.fail(placed.text(), short_of_descriptors);
  }
  return read_head(run, job);
}

// The start of a member's error line; the reason follows.
std::string line_prefix(const member_job& job) {
  return messages::member_error(job.index, printable_name(job.name));
}

bool report(run_context& run, const member_job& job, const std::string& what) {
  std::string line = line_prefix(job) + what;
  if (run.replacements != nullptr) {
    run.replacements->report(std::move(line));
  } else {
    run.err << line << std::endl;
  }
  return false;
}

// Files waiting to replace existing names may be what a member's turn finds in its way: a name
// it passes through as a directory still shows the old file, their directories hold
// descriptors, and both their old and new files take space. Flushes them and returns true when
// there were any, so the member can try again as a run on one thread would.
bool flush_replacements(run_context& run) {
  if (run.replacements == nullptr || run.replacements->empty()) return false;
  run.replacements->finish();  // lets go of every directory it holds
  return true;
}

// fill_at_turn's one attempt.
stage place_and_fill(run_context& run, member_job& job, std::vector<unsigned char>& buffer) {
  if (status placed = job.file.place(run.out_dir, job.name); !placed.ok()) {
    return job.fail(placed.text(), placed.out_of_descriptors());
  }
  if (head_pending(job)) {
    if (const stage read = read_head(run, job); read != stage::decided) return read;
  }
  return fill(run, job, buffer, member_turn::reached);
}

}  // namespace

member_job::member_job() {
  // Every name fits from the start, so deciding a member never allocates for its name.
  name.reserve(entry_name_size + ogg_suffix.size());
}

void member_job::reset(std::int32_t member_index) {
  index = member_index;
  name.clear();
  start = size = skip = copied = 0;
  head.clear();
  file.discard();
  error.clear();
  enter(stage::skipped);
}

stage member_job::leave_for_turn(stage why) {
  file.discard();
  copied = 0;
  error.clear();
  return why;
}

stage member_job::fail(std::string why, bool short_of_resources) {
  file.discard();
  error = std::move(why);
  return short_of_resources ? stage::short_at_turn : stage::failed;
}

stage member_job::refuse(std::string why) {
  error = std::move(why);
  return stage::refused;
}

void decide_member(run_context& run, member_job& job, const entry_node& node, member_turn turn) {
  job.enter(guarded(job, turn, false, [&] { return decide(run, job, node, turn); }));
}

stage fill_member(run_context& run, member_job& job, std::vector<unsigned char>& buffer,
                  member_turn turn) {
  return guarded(job, turn, true, [&] { return fill(run, job, buffer, turn); });
}

void fill_at_turn(run_context& run, member_job& job, std::vector<unsigned char>& buffer) {
  const auto place_again = [&] {
    job.enter(
        guarded(job, member_turn::reached, true, [&] { return place_and_fill(run, job, buffer); }));
  };
  const stage s = job.state();
  if (s == stage::decided) {
    job.enter(fill_member(run, job, buffer, member_turn::reached));
  } else if (s == stage::at_turn || s == stage::short_ahead) {
    place_again();
  }
  const stage filled = job.state();
  if ((filled == stage::failed || filled == stage::short_at_turn) && flush_replacements(run)) {
    static_cast<void>(job.leave_for_turn());
    place_again();
  }
}

bool name_member(run_context& run, member_job& job, std::vector<unsigned char>& buffer) {
  pending_replacement replacing;
  pending_replacement* const defer = run.replacements != nullptr ? &replacing : nullptr;
  if (job.state() == stage::filled) {
    status named = job.file.commit(defer);
    if (named.is_unsupported()) {
      // The system would not link the unnamed file: write the member again under a temporary
      // name, which a rename can put in place.
      named = job.file.place(run.out_dir, job.name);
      if (named.ok()) {
        job.enter(
            guarded(job, member_turn::reached, true, [&] { return fill_named(run, job, buffer); }));
        if (job.state() == stage::filled) named = job.file.commit(defer);
      }
    }
    if (job.state() == stage::filled && !named.ok()) job.enter(job.fail(named.text()));
  }

  const stage s = job.state();
  if (s == stage::skipped) return true;
  if (s == stage::failed || s == stage::short_at_turn || s == stage::refused) {
    return report(run, job, job.error);
  }
  std::string cut;
  if (job.copied < job.size) {
    cut = messages::member_cut(job.copied - job.skip, job.size - job.skip);
  }
  if (replacing.active()) {
    // The member's line comes once its file is renamed: the rename's failure, or the cut.
    run.replacements->add(std::move(replacing), job.copied - job.skip, line_prefix(job),
                          cut.empty() ? std::string() : line_prefix(job) + cut);
    return cut.empty();
  }
  return cut.empty() || report(run, job, cut);
}
