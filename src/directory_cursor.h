// directory_cursor: the archive's directory handed to extraction one member at a time, read into
// the entry_list a batch of records at a time.
//
// Only one batch's nodes are held at once: the cursor reads a block of records, appends a node
// for each record that can produce a file or a message, hands those out in order, and clears the
// list before it reads the next block. Memory therefore stays the same whatever the count, and a
// directory of records that name nothing (a zero-filled or damaged archive) costs a decode and a
// comparison per record; a stretch the file system reports as a hole is not read at all.
#ifndef VOSTREL_DAT_DIRECTORY_CURSOR_H_
#define VOSTREL_DAT_DIRECTORY_CURSOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive_file.h"
#include "archive_reader.h"
#include "entry_list.h"

// One member as the cursor hands it out.
struct directory_member {
  std::int32_t index;      // the record's position in the directory, from 0
  const entry_node* node;  // valid until the cursor's next call to next()
};

// True when a record can neither make a file nor be reported, and can be passed over: its name
// is empty, its size and start are not negative, and its data can't carry the Ogg signature
// (which would name it ".ogg"), being too short or too near the archive's end.
bool is_silent_record(const entry_record& record, std::int64_t data_start,
                      std::int64_t archive_length);

class directory_cursor {
 public:
  // 2,048 records: one 64 KiB read.
  static constexpr std::int32_t default_batch_records = 2048;

  // Reads the records `directory` says the archive holds, from `archive` (which must outlive the
  // cursor), through `entries`, which must be empty and is left empty at the end.
  // REQUIRES: batch_records > 0.
  directory_cursor(archive_source& archive, const directory_info& directory, entry_list& entries,
                   std::int32_t batch_records = default_batch_records);

  // The next member in directory order that is not silent; nullopt at the end of the directory,
  // or where it could not be read further (error() says why). Releases the previous batch's
  // nodes once they are all handed out.
  std::optional<directory_member> next();

  // Once next() has returned nullopt (before, what the archive's length says): the archive held
  // fewer whole records than the count. It counts what reading found, so an archive that holds
  // less than its length said (one that shrank since it was opened) is reported once, with the
  // true figure.
  status cut_short() const;

  // Set when reading the directory failed; the members before that point were handed out.
  const status& read_failure() const { return read_failure_; }

 private:
  // Clears the list and appends the next batch's members that are not silent; false at the end.
  bool read_batch();

  archive_source& archive_;
  entry_list& entries_;
  std::int64_t data_start_;
  std::int32_t count_;
  std::int32_t batch_records_;
  std::int64_t next_record_ = 0;            // the first record not yet read
  std::int64_t end_record_;                 // one past the last record to read
  std::int64_t whole_records_;              // the records the archive holds whole, as far as known
  std::vector<unsigned char> block_;        // the batch's raw records
  std::vector<std::int32_t> node_indices_;  // each node's position in the directory
  std::int32_t handed_out_ = 0;             // nodes of this batch already handed out
  status read_failure_;
};

#endif  // VOSTREL_DAT_DIRECTORY_CURSOR_H_
