// memory_disk: a simulated disk behind output_disk, for tests that must fail any call, run out of
// space, or lose power at any call, without touching a real file system.
//
// The disk is an in-memory tree of directories, files and symbolic links under one mutex, so the
// worker threads may call it at once. Every call answers as Linux (ext4) would, with its errno
// values: ENOENT for a missing name, EEXIST for a taken one, ENOTDIR and EISDIR where the kind of
// a name is wrong, ELOOP from open_beneath for a link on the way, EBADF for an unknown handle,
// EPERM for any rename or removal in an append-only directory, EMFILE beyond the handle
// limit, ENOSPC once the capacity is full. A few things differ on purpose:
// - copy_range never copies: it answers EXDEV (or EBADF for an unknown file), so the caller
//   copies through memory.
// - A name with a '/' in it where one component is expected is answered EINVAL, so that a caller
//   that passes a path there stands out.
// - mark_pending registers nothing (there is no real name for an interrupt to remove) and
//   returns null.
// - Only files count against the capacity: a file's bytes count while it has a name or is open.
// Handles are plain ints from 1000 up, never given out twice, so that a handle used after its
// close answers EBADF and a handle mistaken for a real descriptor stands out.
//
// Every call is counted, by kind and by the member it is made for (calls_for_member, kept per
// thread), and is the n-th call overall. A call can be made to fail by a fault rule or by a power
// cut; a call that fails that way changes nothing on the disk. Calls that can't report a failure
// answer as the system does when it can't answer: look_up, free_bytes and file_system_of give
// nullopt, directory_exists gives false, mark_pending null; close_file and close_directory still
// release the handle, as the system does.
//
// Durability. Besides what is visible the disk keeps what would survive a power cut: the durable
// names (the tree as of the last sync_file_system) and, for each file, how much of its content is
// durable. Files only grow (every write appends), so a file's durable content is a prefix of its
// content. sync_file_system makes everything durable; sync_file makes one file's content durable,
// not its names. What the test sets up (make_directory, make_file, ...) is durable at once. The
// name changes since the last sync_file_system (a file created with a name, linked, renamed or
// removed) are kept in the order they were made. after_cut(model, seed) shows
// a state a reboot may show under `model`, chosen by `seed`:
// - none_lost: everything visible survives; a baseline.
// - ordered (ext4's data=ordered as modelled here): a prefix of the name changes survives, of a
//   length from none to all.
// - weak: any subset of the name changes survives, each independently, applied in their order.
// Under ordered and weak, a file whose content is not all durable shows, chosen by the seed: its
// durable content; its content cut at any length from the durable part to the whole; or its
// durable part followed by zeros up to its whole length. So a file renamed over an old name with
// no sync between its writes and the rename may show that name with zeros or a short content,
// which is the fault a caller avoids by syncing before it renames.
#ifndef VOSTREL_DAT_TESTS_MEMORY_DISK_H_
#define VOSTREL_DAT_TESTS_MEMORY_DISK_H_

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output_disk.h"

// The calls of output_disk, one kind each (unnamed_files and syncs_file_systems say what the disk
// can do; they are not calls to it and are not counted).
enum class call_kind : std::uint8_t {
  open_working_directory,
  open_beneath,
  open_component,
  close_directory,
  directory_exists,
  look_up,
  append_only,
  free_bytes,
  file_system_of,
  sync_file_system,
  create_unnamed,
  create_exclusive,
  write,
  copy_range,
  sync_file,
  link_unnamed,
  rename,
  remove,
  close_file,
  mark_pending,
};
inline constexpr std::size_t call_kind_count = 20;

// The method's name, for test messages.
std::string_view name_of(call_kind kind);

// The visible tree, or the one a reboot shows: paths beneath the working directory ("sub/x") to
// a file's content, "<dir>" for a directory and "-> target" for a symbolic link, as tree() in
// file_tree.h reads a real directory.
using disk_tree = std::map<std::string, std::string>;

// The paths in `t` whose last component has the tool's temporary-name form (".vostrel_dat-" and
// six letters or digits).
std::vector<std::string> temporary_names(const disk_tree& t);

// A call made to fail: the nth call (1-based) that matches `kind` (any kind when unset) and
// `member` (calls made for that member, -1 for the run as a whole; any when unset) fails with
// `error`, and with `persistent` every later matching call too. Read as a sentence:
// disk_fault::at(call_kind::write, 2, ENOSPC).of_member(3).from_then_on().
struct disk_fault {
  std::optional<call_kind> kind;
  std::optional<std::int64_t> member;
  std::uint64_t nth = 1;
  int error = EIO;
  bool persistent = false;

  static disk_fault at(call_kind kind, std::uint64_t nth, int error) {
    return {kind, std::nullopt, nth, error, false};
  }
  static disk_fault at_any(std::uint64_t nth, int error) {
    return {std::nullopt, std::nullopt, nth, error, false};
  }
  disk_fault of_member(std::int64_t m) const {
    disk_fault f = *this;
    f.member = m;
    return f;
  }
  disk_fault from_then_on() const {
    disk_fault f = *this;
    f.persistent = true;
    return f;
  }
};

// Calls counted, by kind, and the bytes writes took.
struct call_counts {
  std::array<std::uint64_t, call_kind_count> calls{};
  std::uint64_t bytes_written = 0;

  std::uint64_t operator[](call_kind kind) const { return calls[static_cast<std::size_t>(kind)]; }
  std::uint64_t total() const;
};

enum class persistence_model : std::uint8_t { none_lost, ordered, weak };

class memory_disk final : public output_disk {
 public:
  static constexpr int first_handle = 1000;
  static constexpr std::uint64_t volume = 0x7e57;

  memory_disk();
  ~memory_disk() override;
  memory_disk(const memory_disk&) = delete;
  memory_disk& operator=(const memory_disk&) = delete;

  // --- Set up by the test (durable at once; a path is relative to the working directory and its
  // directories must exist). Each returns false where the path can't be made.
  bool make_directory(std::string_view path);
  bool make_file(std::string_view path, std::string_view content);
  bool make_link(std::string_view path, std::string_view target);
  // Everything in `entries`, in the notation of disk_tree, parents first (map order does that).
  bool make_tree(const disk_tree& entries);
  // Removes the name `path`, and all beneath it for a directory, as another process might.
  bool remove_path(std::string_view path);
  // A directory that takes new names but lets none be renamed or removed (EPERM).
  bool set_append_only(std::string_view path, bool on);

  // The disk's abilities. Unnamed files are made, or refused when asked (create_unnamed answers
  // EOPNOTSUPP, as from a FUSE file system), or unknown to the system (unnamed_files() says no, as
  // on Windows, and create_unnamed answers EOPNOTSUPP should it be called all the same). Without
  // the one-call resolution open_beneath answers ENOSYS; without file-system syncs,
  // syncs_file_systems() says no (sync_file_system still works).
  enum class unnamed_file_support : std::uint8_t { made, refused, unknown_to_the_system };
  void set_unnamed_files(unnamed_file_support how);
  // Made, or refused when asked.
  void set_unnamed_files(bool on) {
    set_unnamed_files(on ? unnamed_file_support::made : unnamed_file_support::refused);
  }
  void set_open_beneath(bool on);
  void set_syncs_file_systems(bool on);
  // At most `limit` handles open at once (EMFILE beyond); nullopt for no limit.
  void set_handle_limit(std::optional<std::size_t> limit);
  // The bytes files may hold in all (ENOSPC beyond); nullopt for no limit.
  void set_capacity(std::optional<std::int64_t> bytes);

  // --- Faults
  void add_fault(const disk_fault& fault);
  void clear_faults();
  // The nth call overall (1-based, every call counted) and every call after it fail with EIO and
  // change nothing, as after a power cut. 0 takes the cut back.
  void cut_power_at(std::uint64_t nth);
  bool power_is_cut() const;

  // --- Read back
  disk_tree visible_tree() const;
  // A tree a reboot may show after a cut now (or at the cut, if one came), under `model`, chosen
  // by `seed`: the same seed always gives the same tree.
  disk_tree after_cut(persistence_model model, std::uint64_t seed) const;
  std::vector<int> open_handles() const;
  // Calls made so far, every one counted.
  std::uint64_t calls_made() const;
  call_counts counts() const;
  // Calls made for `member` (-1: for the run as a whole).
  call_counts counts_for(std::int64_t member) const;
  std::int64_t used_bytes() const;

  // --- output_disk
  bool unnamed_files() const override;
  bool syncs_file_systems() const override;
  system_code open_working_directory(int* dir) override;
  system_code open_beneath(int base, const std::string& path, int* dir) override;
  system_code open_component(int dir, const std::string& name, int* next, bool* is_link) override;
  void close_directory(int dir) noexcept override;
  bool directory_exists(int dir) override;
  system_code look_up(int dir, const std::string& name,
                      std::optional<file_identity>* found) override;
  system_code append_only(int dir, bool* yes) override;
  std::optional<std::int64_t> free_bytes(int dir) override;
  std::optional<std::uint64_t> file_system_of(int dir) override;
  system_code sync_file_system(int dir) override;
  system_code create_unnamed(int dir, int* file) override;
  system_code create_exclusive(int dir, const std::string& name, int* file) override;
  system_code write(int file, const unsigned char* data, std::size_t size,
                    std::size_t* written) override;
  system_code copy_range(int in_fd, std::int64_t pos, int file, std::int64_t size,
                         std::int64_t* copied) override;
  system_code sync_file(int file) override;
  system_code link_unnamed(int file, int dir, const std::string& name) override;
  system_code rename(int dir, const std::string& from, const std::string& to) override;
  system_code remove(int dir, const std::string& name) noexcept override;
  system_code close_file(int file) override;
  std::unique_ptr<pending_name> mark_pending(int dir, std::string_view dir_path,
                                             const std::string& name) override;

 private:
  struct state;

  mutable std::mutex mutex_;
  std::unique_ptr<state> state_;
};

#endif  // VOSTREL_DAT_TESTS_MEMORY_DISK_H_
