// The steps of a member: decide, fill, name, report.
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
// a message on its way): the member fails with "out of memory", a shortage, and the run goes on,
// whatever the thread count. Ahead of its turn the job is put off to its turn, where another
// thread may have held the memory; at its turn it ends, to be made once more if the run can let go
// of what it holds.
template <class Step>
stage guarded(member_job& job, member_turn turn, Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    if (turn == member_turn::ahead) return job.put_off(status::out_of_memory());
    return job.finish(status::out_of_memory());
  }
}

// A step's failure ahead of the turn: a shortage puts the job off to its turn, where the jobs in
// flight that may have caused it can be let go of; anything else is final, as it would be at the
// turn.
stage failed_step(member_job& job, member_turn turn, status why) {
  if (turn == member_turn::ahead && why.shortage()) return job.put_off(std::move(why));
  return job.finish(std::move(why));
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
    const archive_read read = run.shared.read_at(pos + done, dst);
    if (read.failed()) return status::io(messages::cant_read_archive, read.failure);
    const std::int64_t n = read.bytes;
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
stage copy_member(run_context& run, member_job& job, std::vector<unsigned char>& buffer,
                  member_turn turn) {
  const auto held = std::span<const unsigned char>(job.head);
  if (status wrote = job.file.write(held.subspan(static_cast<std::size_t>(job.skip)));
      !wrote.ok()) {
    return failed_step(job, turn, std::move(wrote));
  }
  job.copied = static_cast<std::int64_t>(job.head.size());
  if (job.copied == std::min(job.size, head_size) && job.copied < job.size) {
    std::int64_t rest = 0;
    if (status copied =
            copy_range(run, job, buffer, job.start + job.copied, job.size - job.copied, &rest);
        !copied.ok()) {
      return failed_step(job, turn, std::move(copied));
    }
    job.copied += rest;
  }
  return stage::filled;
}

// fill_member's work, once guarded. Without unnamed files the file is made under a temporary
// name, which only the thread that handles interrupts may register: at the member's turn.
stage create_and_copy(run_context& run, member_job& job, std::vector<unsigned char>& buffer,
                      member_turn turn) {
  status created = job.file.create_unnamed();
  if (created.is_unsupported()) {
    if (turn == member_turn::ahead) return job.put_off();
    created = job.file.create_temporary();
  }
  if (!created.ok()) return failed_step(job, turn, std::move(created));
  return copy_member(run, job, buffer, turn);
}

// Whether the member carries an Ogg stream, into *ogg: it is long enough, and bytes 64 to 67, as
// far as the archive holds them, are the signature. A probe, not a read ahead: the answer decides
// the output name, and a member whose name makes no file must cost no more than these four bytes.
status probe_ogg(run_context& run, const member_job& job, bool* ogg) {
  *ogg = false;
  if (job.size < ogg_probe_end) return {};
  std::array<unsigned char, ogg_capture_pattern.size()> found{};
  const archive_read got = run.read_ahead.probe_at(job.start + stream_prefix_size, found);
  if (got.failed()) return status::io(messages::cant_read_archive, got.failure);
  *ogg = got.bytes == static_cast<std::int64_t>(found.size()) &&
         std::equal(found.begin(), found.end(), ogg_capture_pattern.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
  return {};
}

// Reads the member's first bytes into job.head, once its file is placed. The head holds the
// whole member for most members, so a member usually costs one copy out of the read-ahead
// layer. Returns decided, or ended. A job decided again keeps the head it has.
stage read_head(run_context& run, member_job& job) {
  if (!job.head.empty() || job.size == 0) return stage::decided;
  job.head.resize(static_cast<std::size_t>(std::min(job.size, head_size)));
  const archive_read got = run.read_ahead.read_at(job.start, job.head);
  if (got.failed()) {
    job.head.clear();  // read again should the member be tried again
    return job.finish(status::io(messages::cant_read_archive, got.failure));
  }
  job.head.resize(static_cast<std::size_t>(got.bytes));
  // The data is gone: the archive shrank since it was opened. No file is better than an empty
  // one that looks extracted.
  if (got.bytes == 0) return job.finish(status::refused(std::string(messages::starts_past_end)));
  return stage::decided;
}

// Resolves the member's directory. A waiting replacement whose name the member's path passes
// through is put in place first, at the member's turn, as a run that renamed it at once would
// have it; ahead of the turn, such a member is put off to its turn.
stage place(run_context& run, member_job& job, member_turn turn) {
  if (run.replacements.waits_on_path_of(job.name)) {
    if (turn == member_turn::ahead) return job.put_off();
    run.replacements.flush();
  }
  if (status placed = job.file.place(run.out_dir, job.name); !placed.ok()) {
    return failed_step(job, turn, std::move(placed));
  }
  return read_head(run, job);
}

// decide_member's work, once guarded: from the job's record on, so a job put off is decided again
// the same way at its turn.
stage decide_from_record(run_context& run, member_job& job, member_turn turn) {
  job.name = job.stored_name;
  job.skip = 0;
  if (job.size < 0) return job.finish(status::refused(messages::negative_size(job.size)));
  if (job.start < 0) {
    return job.finish(status::refused(messages::starts_before_archive(job.start - run.data_start)));
  }

  // Everything that decides whether the member makes a file comes before its data is read: a
  // record that makes none costs at most the four bytes of the Ogg test.
  bool ogg = false;
  if (status probed = probe_ogg(run, job, &ogg); !probed.ok()) return job.finish(std::move(probed));
  if (ogg) {
    job.skip = stream_prefix_size;
    job.name += ogg_suffix;
  }

  if (job.name.empty()) return stage::skipped;  // no file can bear an empty name
  if (const std::string reason = unsafe_name_reason(job.name); !reason.empty()) {
    return job.finish(status::refused(messages::not_extracted(reason)));
  }
  // Nothing of the member is in the archive. No file is better than an empty one that looks
  // extracted.
  if (job.size > 0 && job.start >= run.read_ahead.length()) {
    return job.finish(status::refused(std::string(messages::starts_past_end)));
  }
  return place(run, job, turn);
}

// Names the filled file, or hands it to the replacement batch where the name exists. Where the
// system would not link the unnamed file, the member is written again under a temporary name,
// which a rename can put in place.
stage name_file(run_context& run, member_job& job, std::vector<unsigned char>& buffer) {
  pending_replacement replacing;
  // A file that waits in the batch for this very name is put in place after any file named now,
  // so this one waits behind it, whatever the disk says of the name meanwhile.
  const output_file::earlier_waits earlier = run.replacements.waits_for(job.name)
                                                 ? output_file::earlier_waits::yes
                                                 : output_file::earlier_waits::no;
  status named = job.file.commit(&replacing, earlier);
  if (named.is_unsupported()) {
    named = job.file.place(run.out_dir, job.name);
    if (named.ok()) {
      if (const stage refilled = create_and_copy(run, job, buffer, member_turn::reached);
          refilled != stage::filled) {
        return refilled;
      }
      named = job.file.commit(&replacing, earlier);
    }
  }
  if (!named.ok()) return job.finish(std::move(named));
  if (replacing.active()) {
    // The member's line comes once its file is in place: the failure to put it there, or the cut.
    std::string prefix = messages::member_error(job.index, printable_name(job.name));
    std::string cut;
    if (job.copied < job.size) {
      cut = prefix + messages::member_cut(job.copied - job.skip, job.size - job.skip);
    }
    run.replacements.add(std::move(replacing), job.index, job.name, job.copied - job.skip,
                         std::move(prefix), std::move(cut));
    job.file_waits = true;
  }
  return stage::named;
}

}  // namespace

member_job::member_job() {
  // Every name fits from the start, so deciding a member never allocates for its name.
  stored_name.reserve(entry_name_size);
  name.reserve(entry_name_size + ogg_suffix.size());
}

void member_job::reset(std::int32_t member_index) {
  index = member_index;
  stored_name.clear();
  name.clear();
  start = size = skip = copied = 0;
  head.clear();
  file.discard();
  file_waits = false;
  end = status();
  enter(stage::empty);
}

stage member_job::put_off(status why) {
  file.discard();
  copied = 0;
  end = std::move(why);
  return stage::put_off;
}

stage member_job::finish(status why) {
  file.discard();
  end = std::move(why);
  return stage::ended;
}

namespace {

void take_record(const run_context& run, member_job& job, const entry_node& node) {
  job.stored_name = node.name();
  job.name = job.stored_name;
  job.start = run.data_start + node.offset;
  job.size = node.size;
}

}  // namespace

void decide_member(run_context& run, member_job& job, const entry_node& node, member_turn turn) {
  const calls_for_member for_this_member(job.index);
  take_record(run, job, node);
  job.enter(guarded(job, turn, [&] { return decide_from_record(run, job, turn); }));
}

void put_off_member(const run_context& run, member_job& job, const entry_node& node) {
  take_record(run, job, node);
  job.enter(job.put_off());
}

stage fill_member(run_context& run, member_job& job, std::vector<unsigned char>& buffer,
                  member_turn turn) {
  const calls_for_member for_this_member(job.index);
  return guarded(job, turn, [&] { return create_and_copy(run, job, buffer, turn); });
}

void make_at_turn(run_context& run, member_job& job, std::vector<unsigned char>& buffer) {
  constexpr member_turn turn = member_turn::reached;
  const calls_for_member for_this_member(job.index);
  if (job.state() == stage::put_off) {
    job.end = status();
    job.enter(guarded(job, turn, [&] { return decide_from_record(run, job, turn); }));
  }
  if (job.state() == stage::decided) job.enter(fill_member(run, job, buffer, turn));
  if (job.state() == stage::filled) {
    job.enter(guarded(job, turn, [&] { return name_file(run, job, buffer); }));
  }
}

bool report_member(run_context& run, const member_job& job) {
  const stage s = job.state();
  if (s == stage::ended) {
    run.replacements.report(messages::member_error(job.index, printable_name(job.name)) +
                            job.end.text());
    return false;
  }
  if (s != stage::named || job.copied >= job.size) return true;
  // A member that waits in the batch has its cut reported with it.
  if (!job.file_waits) {
    run.replacements.report(messages::member_error(job.index, printable_name(job.name)) +
                            messages::member_cut(job.copied - job.skip, job.size - job.skip));
  }
  return false;
}
