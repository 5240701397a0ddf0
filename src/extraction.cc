// The three steps of a member, and the sequential run.
#include "extraction.h"

#include <algorithm>
#include <array>
#include <new>
#include <string_view>

#include "member_name.h"
#include "messages.h"
#include "replacement_batch.h"

namespace {

constexpr std::string_view ogg_capture_pattern = "OggS";

// prepare_member reads up to this much of a member through the read-ahead window; a worker copies
// the rest straight from the archive.
constexpr std::int64_t head_size = member_head_size;

// Copies beyond the head go through a buffer of at most this size where the kernel can't copy.
constexpr std::int64_t copy_chunk_size = member_copy_buffer_size;

void fail(member_job& job, std::string error) {
  job.file.discard();
  job.error = std::move(error);
  job.state = member_job::stage::failed;
}

// Copies archive bytes [pos, pos + len) to the job's file, by the kernel where it can and through
// `buffer` otherwise. Returns the count copied, short only where the archive ends, or -1 with
// *error set.
std::int64_t copy_range(extraction& run, member_job& job, std::vector<unsigned char>& buffer,
                        std::int64_t pos, std::int64_t len, std::string* error) {
  // The archive's end is fixed when it is opened: a file that grows meanwhile adds nothing.
  len = std::max<std::int64_t>(0, std::min(len, run.shared.length() - pos));
  std::int64_t done = 0;
  if (const int fd = run.shared.native_handle(); fd >= 0) {
    const status copied = job.file.copy_from(fd, pos, len, &done);
    if (copied.ok()) return done;
    if (!copied.is_unsupported()) {
      *error = copied.text();
      return -1;
    }
  }
  while (done < len) {
    const std::int64_t chunk = std::min(len - done, copy_chunk_size);
    if (buffer.size() < static_cast<std::size_t>(chunk)) {
      buffer.resize(static_cast<std::size_t>(chunk));
    }
    const std::span<unsigned char> dst(buffer.data(), static_cast<std::size_t>(chunk));
    const std::int64_t n = run.shared.read_at(pos + done, dst, error);
    if (n < 0) {
      *error = std::string(messages::cant_read_archive) + *error;
      return -1;
    }
    if (status wrote = job.file.write(dst.first(static_cast<std::size_t>(n))); !wrote.ok()) {
      *error = wrote.text();
      return -1;
    }
    done += n;
    if (n < chunk) break;  // the archive ends here
  }
  return done;
}

// Copies the member into the file created for it.
void copy_member(extraction& run, member_job& job, std::vector<unsigned char>& buffer) {
  std::string error;
  const auto held = std::span<const unsigned char>(job.head);
  if (status wrote = job.file.write(held.subspan(static_cast<std::size_t>(job.skip)));
      !wrote.ok()) {
    return fail(job, wrote.text());
  }
  job.copied = static_cast<std::int64_t>(job.head.size());
  if (job.copied == std::min(job.size, head_size) && job.copied < job.size) {
    const std::int64_t rest =
        copy_range(run, job, buffer, job.start + job.copied, job.size - job.copied, &error);
    if (rest < 0) return fail(job, std::move(error));
    job.copied += rest;
  }
  job.state = member_job::stage::filled;
}

// Writes the member into the file created for it. The copy buffer is the one allocation a
// member's fill makes; when it can't be had the member fails with out_of_memory set, and the run
// goes on.
void write_member(extraction& run, member_job& job, std::vector<unsigned char>& buffer) {
  try {
    copy_member(run, job, buffer);
  } catch (const std::bad_alloc&) {
    job.out_of_memory = true;
    fail(job, std::string(messages::out_of_memory));
  }
}

// Creates the file under a temporary name and fills it: the way for a system without unnamed
// files, on the thread that handles interrupts.
void fill_named(extraction& run, member_job& job, std::vector<unsigned char>& buffer) {
  if (status created = job.file.create_named(); !created.ok()) {
    // A want of descriptors here, at the member's turn, is retried once the members in flight
    // have let go of theirs, as for an unnamed file.
    job.out_of_descriptors = job.file.out_of_descriptors();
    return fail(job, created.text());
  }
  write_member(run, job, buffer);
}

// Whether the member carries an Ogg stream: it is long enough, and bytes 64 to 67, as far as the
// archive holds them, are the signature. A probe, not a read ahead: the answer decides the output
// name, and a member whose name makes no file must cost no more than these four bytes.
// Returns 1 or 0, or -1 with *error set.
int probe_ogg(extraction& run, const member_job& job, std::string* error) {
  if (job.size < ogg_probe_end) return 0;
  std::array<unsigned char, ogg_capture_pattern.size()> found{};
  const std::int64_t got = run.window.probe_at(job.start + stream_prefix_size, found, error);
  if (got < 0) return -1;
  const bool signature =
      got == static_cast<std::int64_t>(found.size()) &&
      std::equal(found.begin(), found.end(), ogg_capture_pattern.begin(),
                 [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
  return signature ? 1 : 0;
}

// Reads the member's first bytes into job.head, once its file is placed. The head holds the
// whole member for most members, so a member usually costs one copy out of the read-ahead
// window. Returns false when the job failed.
bool read_head(extraction& run, member_job& job) {
  job.head.resize(static_cast<std::size_t>(std::min(job.size, head_size)));
  std::string error;
  const std::int64_t got = run.window.read_at(job.start, job.head, &error);
  if (got < 0) {
    job.head.clear();  // read again should the member be tried again
    fail(job, std::string(messages::cant_read_archive) + error);
    return false;
  }
  job.head.resize(static_cast<std::size_t>(got));
  // The data is gone: the archive shrank since it was opened. No file is better than an empty
  // one that looks extracted.
  if (got == 0 && job.size > 0) {
    fail(job, std::string(messages::starts_past_end));
    return false;
  }
  return true;
}

// A job left at its turn before its head was read (its directory could not be resolved ahead).
bool head_pending(const member_job& job) { return job.head.empty() && job.size > 0; }

// The start of a member's error line; the reason follows.
std::string line_prefix(const member_job& job) {
  return messages::member_error(job.index, printable_name(job.name));
}

bool report(extraction& run, const member_job& job, const std::string& what) {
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
// there were any, so the member can try again as a sequential run would.
bool flush_replacements(extraction& run) {
  if (run.replacements == nullptr || run.replacements->empty()) return false;
  run.replacements->finish();  // lets go of every directory it holds
  return true;
}

// fill_at_turn's one attempt.
void place_and_fill(extraction& run, member_job& job, std::vector<unsigned char>& buffer) {
  job.out_of_descriptors = job.out_of_memory = false;
  if (status placed = job.file.place(run.out_dir, job.name); !placed.ok()) {
    job.out_of_descriptors = job.file.out_of_descriptors();
    fail(job, placed.text());
  } else if (!head_pending(job) || read_head(run, job)) {
    fill_member(run, job, buffer, true);
  }
}

}  // namespace

void member_job::reset(std::int32_t member_index) {
  index = member_index;
  state = stage::skipped;
  name.clear();
  start = size = skip = copied = 0;
  head.clear();
  file.discard();
  error.clear();
  out_of_descriptors = out_of_memory = false;
}

void member_job::leave_for_turn() {
  file.discard();
  copied = 0;
  error.clear();
  state = stage::at_turn;
}

void prepare_member(extraction& run, member_job& job, const entry_node& node, bool at_turn) {
  job.name = node.name();
  job.start = run.data_start + node.offset;
  job.size = node.size;
  if (job.size < 0) return fail(job, messages::negative_size(job.size));
  if (job.start < 0) return fail(job, messages::starts_before_archive(node.offset));

  // Everything that decides whether the member makes a file comes before its data is read: a
  // record that makes none costs at most the four bytes of the Ogg test.
  std::string error;
  const int ogg = probe_ogg(run, job, &error);
  if (ogg < 0) return fail(job, std::string(messages::cant_read_archive) + error);
  if (ogg == 1) {
    job.skip = stream_prefix_size;
    job.name += ".ogg";
  }

  if (job.name.empty()) return;  // no file can bear an empty name
  if (const std::string reason = unsafe_name_reason(job.name); !reason.empty()) {
    return fail(job, messages::not_extracted(reason));
  }
  // Nothing of the member is in the archive. No file is better than an empty one that looks
  // extracted.
  if (job.size > 0 && job.start >= run.window.length()) {
    return fail(job, std::string(messages::starts_past_end));
  }
  if (status placed = job.file.place(run.out_dir, job.name); !placed.ok()) {
    job.out_of_descriptors = job.file.out_of_descriptors();
    // What an earlier member makes of the disk may change the reason; the member's turn tells,
    // once the replacements that wait are done, and reads the head then if it places the file.
    if (!at_turn || (run.replacements != nullptr && !run.replacements->empty())) {
      return job.leave_for_turn();
    }
    return fail(job, placed.text());
  }
  if (!read_head(run, job)) return;
  job.state = member_job::stage::to_fill;
}

void fill_member(extraction& run, member_job& job, std::vector<unsigned char>& buffer,
                 bool named_ok) {
  const status created = job.file.create_unnamed();
  if (created.ok()) {
    write_member(run, job, buffer);
    // Another thread may hold the memory this one lacked; this member tries again at its turn.
    if (job.out_of_memory && !named_ok) job.leave_for_turn();
    return;
  }
  if (created.is_unsupported()) {
    if (!named_ok) return job.leave_for_turn();
    return fill_named(run, job, buffer);
  }
  job.out_of_descriptors = job.file.out_of_descriptors();
  if (job.out_of_descriptors && !named_ok) {
    // Other members hold the descriptors; this one tries again at its turn.
    return job.leave_for_turn();
  }
  return fail(job, created.text());
}

void fill_at_turn(extraction& run, member_job& job, std::vector<unsigned char>& buffer) {
  if (job.state != member_job::stage::at_turn) return;
  place_and_fill(run, job, buffer);
  if (job.state == member_job::stage::failed && flush_replacements(run)) {
    job.leave_for_turn();
    place_and_fill(run, job, buffer);
  }
}

bool finish_member(extraction& run, member_job& job, std::vector<unsigned char>& buffer) {
  using stage = member_job::stage;
  fill_at_turn(run, job, buffer);
  pending_replacement replacing;
  pending_replacement* const defer = run.replacements != nullptr ? &replacing : nullptr;
  if (job.state == stage::filled) {
    status named = job.file.commit(defer);
    if (named.is_unsupported()) {
      // The system would not link the unnamed file: write the member again under a temporary
      // name, which a rename can put in place.
      named = job.file.place(run.out_dir, job.name);
      if (named.ok()) {
        fill_named(run, job, buffer);
        if (job.state == stage::filled) named = job.file.commit(defer);
      }
    }
    if (job.state == stage::filled && !named.ok()) fail(job, named.text());
  }

  switch (job.state) {
    case stage::skipped:
      return true;
    case stage::failed:
      return report(run, job, job.error);
    default:
      break;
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

bool extract_entry(extraction& run, const directory_member& member, member_job& job,
                   std::vector<unsigned char>& buffer) {
  job.reset(member.index);
  prepare_member(run, job, *member.node, true);
  if (job.state == member_job::stage::to_fill) fill_member(run, job, buffer, true);
  return finish_member(run, job, buffer);
}

bool extract_in_order(extraction& run, directory_cursor& members) {
  bool clean = true;
  member_job job;
  std::vector<unsigned char> buffer;
  while (const std::optional<directory_member> member = members.next()) {
    if (!extract_entry(run, *member, job, buffer)) clean = false;
  }
  return clean;
}
