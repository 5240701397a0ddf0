// directory_cursor: batches of directory records into the entry_list, silent records passed over.
#include "directory_cursor.h"

#include <algorithm>

#include "messages.h"

bool is_silent_record(const entry_record& record, std::int64_t data_start,
                      std::int64_t archive_length) {
  // A name whose first byte is zero is empty. A negative size is reported later, so such a record
  // is never silent.
  if (record.name[0] != '\0' || record.size < 0) return false;
  // This sum is done in 64 bits, and a negative offset can bring the start before the archive's
  // first byte.
  const std::int64_t start = data_start + record.offset;
  // A negative start is reported, so it is not silent. Otherwise the record is silent when it is
  // too short or too near the end for the probe. Example: start 112, size 100, length 150 gives
  // 112+68 = 180 > 150, so it is silent.
  return start >= 0 && (record.size < ogg_probe_end || start + ogg_probe_end > archive_length);
}

// end_record_ and whole_records_ both begin at what the length allows, and read_batch lowers them
// when a read comes up short.
directory_cursor::directory_cursor(archive_source& archive, const directory_info& directory,
                                   entry_list& entries, std::int32_t batch_records)
    : archive_(archive),
      entries_(entries),
      data_start_(directory.data_start),
      count_(directory.count),
      batch_records_(batch_records),
      end_record_(directory.records),
      whole_records_(directory.records) {}

// A count of zero or less has 0 records, and 0 >= count, so it is never reported. With 1 of 2
// records whole, the result reads "1 of 2".
status directory_cursor::cut_short() const {
  if (whole_records_ >= count_) return {};
  return status::failed(messages::directory_cut(whole_records_, count_));
}

std::optional<directory_member> directory_cursor::next() {
  // A batch may hold only silent records and append nothing, so the loop keeps reading batches
  // until one has a node or the directory ends.
  while (handed_out_ == entries_.count()) {
    if (!read_batch()) return std::nullopt;
  }
  const std::int32_t i = handed_out_++;
  return directory_member{node_indices_[static_cast<std::size_t>(i)], entries_.at(i)};
}

bool directory_cursor::read_batch() {
  // Clearing here invalidates the node handed out last, as directory_member warns.
  entries_.clear();
  node_indices_.clear();
  handed_out_ = 0;
  if (next_record_ >= end_record_) return false;

  // A hole holds only zero records: empty names, offset and size 0, all silent.
  const std::int64_t pos = directory_position + next_record_ * entry_record_size;
  // Division rounds down, so a record that only begins inside the hole is still read. Where
  // next_data can't tell, it returns pos and nothing is passed over.
  const std::int64_t hole_records = (archive_.next_data(pos) - pos) / entry_record_size;
  // A hole may run past the directory into the data area, hence the cap at end_record_.
  next_record_ = std::min(end_record_, next_record_ + hole_records);
  if (next_record_ >= end_record_) return false;

  const std::int64_t wanted = std::min<std::int64_t>(batch_records_, end_record_ - next_record_);
  block_.resize(static_cast<std::size_t>(wanted * entry_record_size));
  const archive_read got =
      archive_.read_at(directory_position + next_record_ * entry_record_size, block_);
  if (got.failed()) {
    read_failure_ = status::io(messages::cant_read_directory, got.failure);
    // whole_records_ is left alone, so a read failure is reported through read_failure and not
    // also as a cut directory.
    end_record_ = next_record_;
    return false;
  }
  // A trailing partial record is dropped.
  const std::int64_t whole = got.bytes / entry_record_size;
  const std::int64_t length = archive_.length();
  for (std::int64_t i = 0; i < whole; ++i) {
    const entry_record record = decode_entry_record(block_.data() + i * entry_record_size);
    if (is_silent_record(record, data_start_, length)) continue;
    entries_.append(record.name, record.offset, record.size);
    node_indices_.push_back(static_cast<std::int32_t>(next_record_ + i));
  }
  next_record_ += whole;
  if (whole < wanted) {
    // The archive holds less than its length said when it was opened: it shrank since, or it is
    // a file whose stated size overstates its content (as under /sys).
    end_record_ = next_record_;
    // Records the archive holds whole are now known to be fewer than its length said, so cut_short
    // reports this found figure.
    whole_records_ = next_record_;
  }
  // true even when every record was silent; next() then reads again.
  return true;
}
