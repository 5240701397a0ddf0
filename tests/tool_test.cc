// The tool as a process: each case runs it over a composed archive in a fresh directory and
// checks the console, the exit status and every file the directory holds afterwards.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "archive_writer.h"
#include "child_process.h"
#include "file_system.h"
#include "file_tree.h"
#include "held_child.h"
#include "mounted_fs.h"
#include "tool_command.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Reports every change made in a set of directories while it lives: entries created, removed,
// renamed, written or changed, including a temporary file that was gone again by the end.
class change_watch {
 public:
  change_watch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~change_watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  change_watch(const change_watch&) = delete;
  change_watch& operator=(const change_watch&) = delete;

  // Watches `dir` (not what lies below it), naming it `label` in reports.
  bool add(const fs::path& dir, const std::string& label) {
    constexpr std::uint32_t watched = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                      IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF;
    const int wd = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, dir.c_str(), watched | IN_ONLYDIR);
    if (wd < 0) return false;
    labels_[wd] = label;
    return true;
  }

  // One line per change seen so far, such as "created elsewhere/.vostrel_dat-a1B2c3".
  std::vector<std::string> changes() const {
    std::vector<std::string> seen;
    alignas(inotify_event) std::array<char, 8192> buffer{};
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) return seen;
      for (ssize_t at = 0; at < n;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name = buffer.data() + at + sizeof event;
        const std::string path =
            labels_.at(event.wd) + "/" + std::string(name, ::strnlen(name, event.len));
        seen.push_back(describe(event.mask) + " " + path);
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }

 private:
  static std::string describe(std::uint32_t mask) {
    if ((mask & IN_CREATE) != 0) return "created";
    if ((mask & IN_DELETE) != 0) return "removed";
    if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) return "written";
    if ((mask & IN_MOVED_FROM) != 0) return "renamed away";
    if ((mask & IN_MOVED_TO) != 0) return "renamed into place";
    if ((mask & IN_ATTRIB) != 0) return "attributes changed";
    return "directory removed or moved";
  }

  int fd_;
  std::map<int, std::string> labels_;
};

// The whole line for member `index`, refused because a directory in its name is a symlink.
std::string through_link(int index, const std::string& name) {
  return "error: member " + std::to_string(index) + " \"" + name +
         "\": the name passes through a symbolic link; not extracted";
}

// The whole line for member `index`, refused for a ".." component, with its name shown as `shown`.
std::string refused_parent(int index, const std::string& shown) {
  return "error: member " + std::to_string(index) + " \"" + shown +
         "\": the name has a \"..\" component; not extracted";
}

// The whole line for member `index`, refused on Windows for a character in it.
std::string refused_by_windows(int index, const std::string& shown) {
  return "error: member " + std::to_string(index) + " \"" + shown +
         "\": Windows does not allow the name: it has one of : < > \" | ? * or a control "
         "character; not extracted";
}

// A refusal of the Windows rules, whole.
constexpr const char* dropped_refusal =
    "the name has a component ending in a dot or space, which would be dropped; not extracted";

std::string progress(int count) {
  return "number of files: " + std::to_string(count) + "\nfinished\n";
}

// Members of these names, in this order, each holding `data`.
std::vector<test_member> all_holding(const std::string& data,
                                     std::initializer_list<std::string> names) {
  std::vector<test_member> members;
  members.reserve(names.size());
  for (const std::string& name : names) members.push_back({name, data});
  return members;
}

// `entries` (in the notation of tool_case::before) and a file of each of these names holding
// `data`.
std::map<std::string, std::string> with_files_holding(std::map<std::string, std::string> entries,
                                                      const std::string& data,
                                                      std::initializer_list<std::string> names) {
  for (const std::string& name : names) entries[name] = data;
  return entries;
}

// A read-only loop device over a file, detached on destruction; path() is empty when none could
// be set up (no losetup, no permission, no loop support), and failure() says why.
class loop_device {
 public:
  explicit loop_device(const fs::path& file) {
    if (!fs::exists(losetup_)) {
      failure_ = "no " + losetup_.string();
      return;
    }
    const child_result r =
        run_child({losetup_.string(), "--find", "--show", "--read-only", file.string()},
                  {.cwd = file.parent_path()});
    std::string said = r.out;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (r.status == 0 && said.starts_with("/dev/")) {
      path_ = said;
    } else {
      failure_ = r.err.empty() ? "losetup failed" : r.err;
    }
  }
  ~loop_device() {
    if (!path_.empty()) run_child({losetup_.string(), "-d", path_}, {.cwd = "/"});
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
  const std::string& path() const { return path_; }
  const std::string& failure() const { return failure_; }

 private:
  fs::path losetup_ = fs::exists("/usr/sbin/losetup") ? "/usr/sbin/losetup" : "/sbin/losetup";
  std::string path_;
  std::string failure_;
};

struct tool_case {
  std::string title;
  std::string archive;
  // Made in the working directory before the run: "<dir>" makes a directory, "-> x" a symlink.
  std::map<std::string, std::string> before{};
  int status = 0;
  std::string out{};
  std::vector<std::string> errors{};           // each standard error line must contain its entry
  std::map<std::string, std::string> after{};  // the working directory's whole content afterwards
  std::optional<unsigned long> file_size_limit = std::nullopt;
  // RLIMIT_AS for the run: proves memory follows the copy buffer, not the sizes members claim.
  // Not applied against a Windows build: wine itself cannot start in a small address space.
  std::optional<unsigned long> address_space_limit = std::nullopt;
  // A path outside the working directory that a refused name points at; it must not appear.
  std::string must_not_appear{};
  // Made beside the working directory before the run, in the notation of `before`; everything
  // beside it must be exactly this afterwards, and nothing in these directories may change even
  // for a moment during the run.
  std::map<std::string, std::string> outside{};
  // Directories of the working directory that nothing may change in, even for a moment: the
  // targets of links that refused names point through.
  std::vector<std::string> untouched{};
  // Why the case holds only for a POSIX build, or only for a Windows one; it is skipped, with
  // this reason, against the other.
  const char* posix_only = nullptr;
  const char* windows_only = nullptr;
  // Replaces `errors` against a Windows build where the system's own error text differs.
  std::vector<std::string> windows_errors{};
  // The archive is read from a loop device over it (a block device) instead of the file.
  bool on_loop_device = false;
  // Appended to the archive once the tool has opened it, before it reads anything (the run is
  // held there): the archive grows during the run.
  std::string appended_while_held{};
};

// A small address space, except under sanitizers, which reserve far more than this up front.
#if !defined(__SANITIZE_ADDRESS__) && !defined(VOSTREL_SANITIZED)
constexpr std::optional<unsigned long> small_address_space = 64ul << 20;
#else
constexpr std::optional<unsigned long> small_address_space = std::nullopt;
#endif

void PrintTo(const tool_case& c, std::ostream* os) { *os << c.title; }

std::vector<tool_case> tool_cases() {
  const std::string se01 = filler(500);
  const std::string bgm01 = filler(64, 'b') + "OggS" + filler(896, 'o');  // 964 bytes
  const std::string tiny = "ten bytes!";
  const std::string ogg_stream = "OggS" + filler(96, 's');
  const std::string ogg_body = with_stream_prefix(ogg_stream);  // 164 bytes
  // Members larger than the copy buffer go through a second copying path.
  const std::string big = filler((3 << 20) + 5, 'B');
  const std::string big_ogg = with_stream_prefix("OggS" + big);

  std::vector<tool_case> cases = {
      {.title = "count_zero", .archive = make_archive({}), .out = progress(0)},
      {.title = "negative_count_reads_no_record",
       .archive = make_archive({{"a", "x"}}, {.count = -1}),
       .out = progress(-1)},
      {.title = "plain_member_written_as_stored",
       .archive = make_archive({{"se01", se01}}),
       .out = progress(1),
       .after = {{"se01", se01}}},
      {.title = "ogg_member_loses_its_prefix",
       .archive = make_archive({{"bgm01", bgm01}}),
       .out = progress(1),
       .after = {{"bgm01.ogg", bgm01.substr(64)}}},
      {.title = "signature_is_case_sensitive",
       .archive = make_archive({{"lower", filler(64) + "oggs" + filler(10)},
                                {"upper", filler(64) + "OGGS" + filler(10)}}),
       .out = progress(2),
       .after = {{"lower", filler(64) + "oggs" + filler(10)},
                 {"upper", filler(64) + "OGGS" + filler(10)}}},
      {.title = "signature_at_byte_zero_only_is_plain",
       .archive = make_archive({{"raw", ogg_stream}}),
       .out = progress(1),
       .after = {{"raw", ogg_stream}}},
      {.title = "signature_at_zero_and_sixty_four",
       .archive = make_archive({{"both", "OggS" + filler(60) + "OggS" + filler(8)}}),
       .out = progress(1),
       .after = {{"both.ogg", "OggS" + filler(8)}}},
      {.title = "size_68_holds_the_signature",
       .archive = make_archive({{"s68", filler(64) + "OggS"}}),
       .out = progress(1),
       .after = {{"s68.ogg", "OggS"}}},
      // A signature that only completes in the next member's bytes does not belong to this one.
      {.title = "size_67_is_never_probed",
       .archive = make_archive({{"s67", filler(64) + "Ogg"}, {"next", "S" + filler(20)}}),
       .out = progress(2),
       .after = {{"s67", filler(64) + "Ogg"}, {"next", "S" + filler(20)}}},
      {.title = "size_64_followed_by_signature_stays_whole",
       .archive = make_archive({{"s64", filler(64)}, {"next", ogg_stream}}),
       .out = progress(2),
       .after = {{"s64", filler(64)}, {"next", ogg_stream}}},
      {.title = "bytes_after_the_prefix_are_kept_exactly",
       .archive = make_archive({{"a", ogg_body}, {"b", se01}}),
       .out = progress(2),
       .after = {{"a.ogg", ogg_stream}, {"b", se01}}},
      {.title = "size_zero_gives_an_empty_file",
       .archive = make_archive({{"empty", ""}}),
       .out = progress(1),
       .after = {{"empty", ""}}},
      {.title = "short_member_ending_the_archive",
       .archive = make_archive({{"first", se01}, {"tiny", tiny, 500}, {"third", "", 0, 500}}),
       .out = progress(3),
       .after = {{"first", se01}, {"tiny", tiny}, {"third", se01}}},
      {.title = "empty_name_plain_member_is_skipped",
       .archive = make_archive({{"", se01}, {"kept", tiny}}),
       .out = progress(2),
       .after = {{"kept", tiny}}},
      {.title = "empty_name_ogg_member_becomes_dot_ogg",
       .archive = make_archive({{"", ogg_body}}),
       .out = progress(1),
       .after = {{".ogg", ogg_stream}}},
      // Its data runs past the archive's end, but the signature is there: it can't be passed
      // over as a record that names nothing.
      {.title = "empty_name_ogg_member_cut_by_the_end_is_written_and_reported",
       .archive = make_archive({{"", ogg_body, std::nullopt, 1000}}),
       .status = 2,
       .out = progress(1),
       .errors = {"member 0 \".ogg\": the archive ends inside the member: wrote 100 of 936 bytes"},
       .after = {{".ogg", ogg_stream}}},
      {.title = "duplicate_names_later_member_wins",
       .archive = make_archive({{"dup", se01}, {"dup", tiny}}),
       .out = progress(2),
       .after = {{"dup", tiny}}},
      {.title = "existing_file_is_replaced",
       .archive = make_archive({{"se01", se01}}),
       .before = {{"se01", "old content, longer than ten bytes"}},
       .out = progress(1),
       .after = {{"se01", se01}}},
      {.title = "name_bytes_behind_the_terminator_are_dropped",
       .archive = make_archive({{std::string("abc\0xyz", 7), tiny}}),
       .out = progress(1),
       .after = {{"abc", tiny}}},
      {.title = "fifteen_byte_name",
       .archive = make_archive({{"fifteen_bytes_1", tiny}}),
       .out = progress(1),
       .after = {{"fifteen_bytes_1", tiny}}},
      // A name that fills its whole field is the 16 bytes, never more.
      // The second member's offset field starts with a non-zero byte, so reading past the name
      // field would show.
      {.title = "sixteen_byte_name_without_terminator",
       .archive = make_archive({{"first", tiny}, {"sixteen_bytes_12", tiny}}),
       .out = progress(2),
       .after = {{"first", tiny}, {"sixteen_bytes_12", tiny}}},
      {.title = "header_and_record_tails_are_not_read",
       .archive = make_archive({{"a", tiny}}, {.header = std::string(12, '\xff'),
                                               .record_tail = std::string(8, '\xee')}),
       .out = progress(1),
       .after = {{"a", tiny}}},
      {.title = "name_through_an_existing_subdirectory",
       .archive = make_archive({{"sub/x", tiny}}),
       .before = {{"sub", "<dir>"}},
       .out = progress(1),
       .after = {{"sub", "<dir>"}, {"sub/x", tiny}}},
      // A link in the way is replaced by the member, never written through.
      {.title = "symlink_at_the_name_is_replaced_not_followed",
       .archive = make_archive({{"link", tiny}}),
       .before = {{"target", "untouched"}, {"link", "-> target"}},
       .out = progress(1),
       .after = {{"target", "untouched"}, {"link", tiny}}},
      // A link to a directory at the member's own name: on Linux replaced like any link; on
      // Windows the rename over it is refused, so it is kept and reported, as a directory is.
      {.title = "symlink_to_a_directory_at_the_name_is_replaced",
       .archive = make_archive({{"link", tiny}}),
       .before = {{"dir", "<dir>"}, {"link", "-> dir"}},
       .out = progress(1),
       .after = {{"dir", "<dir>"}, {"link", tiny}},
       .untouched = {"dir"},
       .posix_only = "Windows refuses to rename a file over a link to a directory"},
      {.title = "symlink_to_a_directory_at_the_name_is_kept_on_windows",
       .archive = make_archive({{"link", tiny}, {"ok", tiny}}),
       .before = {{"dir", "<dir>"}, {"link", "-> dir"}},
       .status = 2,
       .out = progress(2),
       .errors = {"error: member 0 \"link\": can't replace the existing file: "},
       .after = {{"dir", "<dir>"}, {"link", "-> dir"}, {"ok", tiny}},
       .untouched = {"dir"},
       .windows_only = "on Linux the link is replaced"},
      // A symlinked directory in a name's path is never written through, wherever it points, at
      // any depth: the member is refused and nothing in the target changes, not even for a moment.
      {.title = "symlinked_directory_pointing_outside",
       .archive = make_archive(all_holding(
           tiny, {"link/new", "link/kept", "./link/new", "link/sub/new", "sub/up/new", "ok"})),
       .before = {{"link", "-> ../elsewhere"}, {"sub", "<dir>"}, {"sub/up", "-> ../../elsewhere"}},
       .status = 2,
       .out = progress(6),
       .errors = {through_link(0, "link/new"), through_link(1, "link/kept"),
                  through_link(2, "./link/new"), through_link(3, "link/sub/new"),
                  through_link(4, "sub/up/new")},
       .after = {{"link", "-> ../elsewhere"},
                 {"sub", "<dir>"},
                 {"sub/up", "-> ../../elsewhere"},
                 {"ok", tiny}},
       .outside = {{"elsewhere", "<dir>"}, {"elsewhere/kept", "old"}, {"elsewhere/sub", "<dir>"}}},
      {.title = "symlinked_directory_pointing_inside",
       .archive = make_archive({{"link/new", tiny}, {"link/kept", tiny}, {"ok", tiny}}),
       .before = {{"sub", "<dir>"}, {"sub/kept", "old"}, {"link", "-> sub"}},
       .status = 2,
       .out = progress(3),
       .errors = {through_link(0, "link/new"), through_link(1, "link/kept")},
       .after = {{"sub", "<dir>"}, {"sub/kept", "old"}, {"link", "-> sub"}, {"ok", tiny}},
       .untouched = {"sub"}},
      {.title = "dangling_symlink_in_the_path",
       .archive = make_archive({{"gone/new", tiny}, {"ok", tiny}}),
       .before = {{"gone", "-> ../nowhere"}},
       .status = 2,
       .out = progress(2),
       .errors = {through_link(0, "gone/new")},
       .after = {{"gone", "-> ../nowhere"}, {"ok", tiny}},
       .posix_only = "wine shows a Windows build a dangling host symlink as a missing file, not as "
                     "a link"},
      // "link/." names the link's target itself; replacing it would start with a temporary file
      // in the target.
      {.title = "symlinked_directory_named_with_a_dot",
       .archive = make_archive({{"link/.", tiny}, {"ok", tiny}}),
       .before = {{"link", "-> ../elsewhere"}},
       .status = 2,
       .out = progress(2),
       .errors = {through_link(0, "link/.")},
       .after = {{"link", "-> ../elsewhere"}, {"ok", tiny}},
       .outside = {{"elsewhere", "<dir>"}}},
      {.title = "negative_offset_may_read_the_directory",
       .archive = make_archive({{"dir", "", -32, 32}}),
       .out = progress(1),
       .after = {{"dir", std::string("dir") + std::string(13, '\0') +
                             u32le(static_cast<std::uint32_t>(-32)) + u32le(32) +
                             std::string(8, '\0')}}},

      // Unsafe names: refused with an error line, and the rest of the archive goes on.
      {.title = "absolute_name_is_refused",
       .archive = make_archive({{"/tmp/vd_abs_test", tiny}, {"ok", tiny}}),
       .status = 2,
       .out = progress(2),
       .errors =
           {"error: member 0 \"/tmp/vd_abs_test\": the name is an absolute path; not extracted"},
       .after = {{"ok", tiny}},
       .must_not_appear = "/tmp/vd_abs_test"},
      {.title = "parent_components_are_refused",
       .archive = make_archive({{"../up", tiny}, {"a/../b", tiny}, {"..", tiny}, {"ok", tiny}}),
       .before = {{"a", "<dir>"}},
       .status = 2,
       .out = progress(4),
       .errors = {"member 0 \"../up\": the name has a \"..\" component",
                  "member 1 \"a/../b\": the name has a \"..\" component",
                  "member 2 \"..\": the name has a \"..\" component"},
       .after = {{"a", "<dir>"}, {"ok", tiny}}},
      {.title = "dots_that_are_not_a_parent_component_are_fine",
       .archive = make_archive({{"..a", tiny}, {"..", ogg_body}}),
       .out = progress(2),
       .after = {{"..a", tiny}, {"...ogg", ogg_stream}}},

      // Bytes that Windows reads as path syntax or devices are plain name bytes on POSIX.
      {.title = "windows_path_syntax_is_plain_bytes",
       .archive = make_archive(all_holding(tiny, {"...", "a.", "b ", "sub\\x", "C:x", "file:stream",
                                                  "CON", "nul.txt", "a<b>|?*\"c", "a:b"})),
       .before = {{"sub", "<dir>"}},
       .out = progress(10),
       .after = with_files_holding({{"sub", "<dir>"}}, tiny,
                                   {"...", "a.", "b ", "sub\\x", "C:x", "file:stream", "CON",
                                    "nul.txt", "a<b>|?*\"c", "a:b"}),
       .posix_only = "on Windows these names are path syntax or devices; the windows_ cases check "
                     "that they are refused there"},
      // Plain names on most POSIX file systems; exFAT refuses '?', '*' and '"', NTFS and exFAT
      // bytes that are not UTF-8, and the tool must then say the file could not be created (not
      // that an existing one could not be replaced).
      {.title = "names_some_file_systems_refuse",
       .archive = make_archive(all_holding(tiny, {"a?b", "x*y", "q\"", "not\xffutf8", "ok"})),
       .out = progress(5),
       .after = with_files_holding({}, tiny, {"a?b", "x*y", "q\"", "not\xffutf8", "ok"}),
       .posix_only = "Windows refuses '?', '*' and '\"' in every name"},
      {.title = "windows_backslashes_drives_and_streams",
       .archive = make_archive(all_holding(
           tiny, {"\\abs", "..\\up", "C:x", "d:\\x", "kept:stream", "sub\\in", "kept"})),
       .before = {{"sub", "<dir>"}},
       .status = 2,
       .out = progress(7),
       .errors = {"member 0 \"\\x5cabs\": the name is an absolute path",
                  "member 1 \"..\\x5cup\": the name has a \"..\" component",
                  "member 2 \"C:x\": Windows does not allow the name",
                  "member 3 \"d:\\x5cx\": the name is an absolute path",
                  "member 4 \"kept:stream\": Windows does not allow the name"},
       .after = {{"sub", "<dir>"}, {"sub/in", tiny}, {"kept", tiny}},
       .windows_only = "'\\' separates components, \"C:\" names a drive and ':' a data stream "
                       "only on Windows"},
      // Characters Windows does not allow in a file name are refused before anything is written:
      // no temporary name, no error from the system at the rename.
      {.title = "windows_forbidden_characters_are_refused",
       .archive =
           make_archive(all_holding(tiny, {"a<b", "a>b", "say\"hi\"", "a|b", "what?", "*.ogg",
                                           "tab\there", "us\x1f", "a:b", "sub/x:y"})),
       .before = {{"sub", "<dir>"}},
       .status = 2,
       .out = progress(10),
       .errors = {refused_by_windows(0, "a<b"), refused_by_windows(1, "a>b"),
                  refused_by_windows(2, "say\\x22hi\\x22"), refused_by_windows(3, "a|b"),
                  refused_by_windows(4, "what?"), refused_by_windows(5, "*.ogg"),
                  refused_by_windows(6, "tab\\x09here"), refused_by_windows(7, "us\\x1f"),
                  refused_by_windows(8, "a:b"), refused_by_windows(9, "sub/x:y")},
       .after = {{"sub", "<dir>"}},
       .untouched = {".", "sub"},  // not even a temporary name
       .windows_only = "only Windows refuses these characters in file names"},
      // Writing to a device name would send the member to a device, or to nowhere, not a file.
      {.title = "windows_device_names_are_refused",
       .archive = make_archive([&] {
         std::vector<test_member> members = all_holding(
             tiny, {"CON", "nul", "Aux.txt", "sub/com1", "LPT9.dat", "prn", "console", "COM10"});
         members[5].data = ogg_body;  // "prn" becomes "prn.ogg", a device name all the same
         return members;
       }()),
       .before = {{"sub", "<dir>"}},
       .status = 2,
       .out = progress(8),
       .errors = {"member 0 \"CON\": the name has a component that is a device name; not extracted",
                  "member 1 \"nul\": the name has a component that is a device name",
                  "member 2 \"Aux.txt\": the name has a component that is a device name",
                  "member 3 \"sub/com1\": the name has a component that is a device name",
                  "member 4 \"LPT9.dat\": the name has a component that is a device name",
                  "member 5 \"prn.ogg\": the name has a component that is a device name"},
       .after = {{"sub", "<dir>"}, {"console", tiny}, {"COM10", tiny}},
       .windows_only = "device names are special only on Windows"},
      // Windows drops trailing dots and spaces, so "a." would be written as "a".
      {.title = "windows_trailing_dots_and_spaces_are_refused",
       .archive = make_archive({{"...", tiny}, {"a.", tiny}, {"b ", tiny}, {"a", tiny}}),
       .status = 2,
       .out = progress(4),
       .errors = {"member 0 \"...\": the name has a component ending in a dot or space",
                  "member 1 \"a.\": the name has a component ending in a dot or space",
                  "member 2 \"b \": " + std::string(dropped_refusal)},
       .after = {{"a", tiny}},
       .windows_only = "only Windows drops trailing dots and spaces from names"},
      {.title = "control_bytes_in_names_are_escaped_in_messages",
       .archive = make_archive({{"../\x1b[2J", tiny}}),
       .status = 2,
       .out = progress(1),
       .errors = {"member 0 \"../\\x1b[2J\": the name has a \"..\" component"}},
      // Anything else that is not printable text is escaped too: C1 controls, raw or in UTF-8,
      // can drive a terminal like C0 ones, bidi controls reorder the line it is shown in, and
      // bytes that are not UTF-8 at all leave the terminal to guess.
      {.title = "non_text_bytes_in_names_are_escaped_in_messages",
       .archive = make_archive({
           {"../\x9bx", tiny},            // C1 CSI, raw
           {"../\xc2\x9bx", tiny},        // C1 CSI in UTF-8
           {"../\xe2\x80\xaetxt", tiny},  // U+202E right-to-left override
           {"../\xe2\x81\xa6", tiny},     // U+2066 left-to-right isolate
           {"../\xe2\x80\x8f", tiny},     // U+200F right-to-left mark
           {"../\xff\xfe", tiny},         // never in UTF-8
           {"../\xe6\x97z", tiny},        // a sequence cut short
           {"../\xc0\xae", tiny},         // an overlong '.'
           {"../\xed\xa0\x80", tiny},     // a UTF-16 surrogate
           {"../a\\b\x7f", tiny},
       }),
       .status = 2,
       .out = progress(10),
       .errors = {refused_parent(0, "../\\x9bx"), refused_parent(1, "../\\xc2\\x9bx"),
                  refused_parent(2, "../\\xe2\\x80\\xaetxt"),
                  refused_parent(3, "../\\xe2\\x81\\xa6"), refused_parent(4, "../\\xe2\\x80\\x8f"),
                  refused_parent(5, "../\\xff\\xfe"), refused_parent(6, "../\\xe6\\x97z"),
                  refused_parent(7, "../\\xc0\\xae"), refused_parent(8, "../\\xed\\xa0\\x80"),
                  refused_parent(9, "../a\\x5cb\\x7f")}},
      // A quote would let a name end its quotes early and make the rest of the line read as the
      // tool's words; U+2028 and U+2029 break the line on some terminals, and format characters
      // and noncharacters show as nothing. Negative sizes make the lines without any file.
      {.title = "names_cannot_hide_or_close_their_quotes",
       .archive = make_archive(
           {{"a\": ok\xe2\x80\xa8", tiny, std::nullopt, -1},
            {"\xe2\x80\x8b\xef\xbb\xbf\xc2\xad\xe2\x80\xa9\xef\xbf\xbf", tiny, std::nullopt, -2}}),
       .status = 2,
       .out = progress(2),
       .errors = {"error: member 0 \"a\\x22: ok\\xe2\\x80\\xa8\": negative size -1",
                  "error: member 1 "
                  "\"\\xe2\\x80\\x8b\\xef\\xbb\\xbf\\xc2\\xad\\xe2\\x80\\xa9\\xef\\xbf\\xbf\": "
                  "negative size -2"}},
      {.title = "printable_utf8_in_names_is_shown_unchanged",
       .archive = make_archive({{"../日本語", tiny}, {"../café ü", tiny}, {"../🎵", tiny}}),
       .status = 2,
       .out = progress(3),
       .errors = {refused_parent(0, "../日本語"), refused_parent(1, "../café ü"),
                  refused_parent(2, "../🎵")}},

      // Member ranges against the archive's length.
      {.title = "member_running_past_the_end_keeps_what_exists",
       .archive = make_archive({{"cut", se01, std::nullopt, 800}}),
       .status = 2,
       .out = progress(1),
       .errors = {"member 0 \"cut\": the archive ends inside the member: wrote 500 of 800 bytes"},
       .after = {{"cut", se01}}},
      {.title = "ogg_member_running_past_the_end",
       .archive = make_archive({{"song", ogg_body, std::nullopt, 1000}}),
       .status = 2,
       .out = progress(1),
       .errors = {"member 0 \"song.ogg\": the archive ends inside the member: wrote 100 of 936"},
       .after = {{"song.ogg", ogg_stream}}},
      {.title = "member_starting_before_the_archive",
       .archive = make_archive({{"before", "", -100, 10}, {"ok", tiny}}),
       .status = 2,
       .out = progress(2),
       .errors = {"member 0 \"before\": its data would start before the archive (offset -100)"},
       .after = {{"ok", tiny}}},
      {.title = "member_starting_at_the_end",
       .archive = make_archive({{"ok", tiny}, {"atend", "", 10, 5}}),
       .status = 2,
       .out = progress(2),
       .errors = {"member 1 \"atend\": its data starts past the end of the archive"},
       .after = {{"ok", tiny}}},
      // The archive's end is fixed when it is opened: bytes added during the run are not read,
      // whether a member's first bytes are read through the read-ahead window or the rest is
      // copied by the kernel.
      {.title = "archive_growing_during_the_run",
       .archive = make_archive({{"small", "", 99990, 50}, {"big", filler(100000), 0, 200000}}),
       .status = 2,
       .out = progress(2),
       .errors = {"member 0 \"small\": the archive ends inside the member: wrote 10 of 50 bytes",
                  "member 1 \"big\": the archive ends inside the member: wrote 100000 of 200000"},
       .after = {{"small", filler(100000).substr(99990)}, {"big", filler(100000)}},
       .posix_only = "the run is held by a library preloaded into the tool",
       .appended_while_held = std::string(200000, 'Z')},
      {.title = "empty_member_past_the_end_is_just_empty",
       .archive = make_archive({{"far", "", 5000, 0}}),
       .out = progress(1),
       .after = {{"far", ""}}},
      {.title = "negative_size_is_refused",
       .archive = make_archive({{"neg", tiny, std::nullopt, -1}, {"huge", tiny, 0, INT32_MIN}}),
       .status = 2,
       .out = progress(2),
       .errors = {"member 0 \"neg\": negative size -1",
                  "member 1 \"huge\": negative size -2147483648"}},
      {.title = "size_claiming_two_gibibytes_writes_what_exists",
       .archive = make_archive({{"big", tiny, std::nullopt, INT32_MAX}}),
       .status = 2,
       .out = progress(1),
       .errors = {"member 0 \"big\": the archive ends inside the member: wrote 10 of 2147483647"},
       .after = {{"big", tiny}},
       .address_space_limit = small_address_space},
      // data_start + offset + 64 overflows 32 bits; in 64 bits it lies past the end.
      {.title = "positions_do_not_wrap_around",
       .archive = make_archive({{"wrap", tiny, INT32_MAX - 10, 100}}),
       .status = 2,
       .out = progress(1),
       .errors = {"member 0 \"wrap\": its data starts past the end of the archive"}},

      // A directory cut off by the end of the archive: whole records still count.
      {.title = "directory_cut_inside_a_record",
       .archive = make_archive({{"head", "", -112, 12}, {"none", "", 0, 0}, {"lost", tiny}},
                               {.truncate_to = 16 + 32 * 2 + 10}),
       .status = 2,
       .out = progress(3),
       .errors = {"error: the archive ends inside its directory: 2 of 3 records are whole"},
       .after = {{"head", "vostrel test"}, {"none", ""}}},
      // The directory is read in blocks of 2,048 records: the count of whole records goes on
      // past the first block.
      {.title = "directory_cut_after_the_first_block",
       .archive = make_archive(std::vector<test_member>(3000, test_member{"", ""}),
                               {.truncate_to = 16 + 32 * 2500 + 20}),
       .status = 2,
       .out = progress(3000),
       .errors = {"error: the archive ends inside its directory: 2500 of 3000 records are whole"}},
      {.title = "count_cut_off",
       .archive = std::string("vostrel test\x02", 13),
       .status = 2,
       .out = "finished\n",
       .errors = {"error: the archive ends before its member count"}},
      {.title = "empty_file",
       .archive = "",
       .status = 2,
       .out = "finished\n",
       .errors = {"error: the archive ends before its member count"}},

      // A block device holds an archive as well as a file does (its length is the device's).
      {.title = "archive_on_a_block_device",
       .archive = make_archive({{"se01", se01}, {"song", big_ogg}, {"sub/x", tiny}}),
       .before = {{"sub", "<dir>"}},
       .out = progress(3),
       .after = {{"se01", se01}, {"song.ogg", "OggS" + big}, {"sub", "<dir>"}, {"sub/x", tiny}},
       .posix_only = "a loop device is a Linux block device",
       .on_loop_device = true},
      // Members larger than the copy buffer.
      {.title = "large_members_copied_whole",
       .archive = make_archive({{"big", big}, {"song", big_ogg}, {"after", tiny}}),
       .out = progress(3),
       .after = {{"big", big}, {"song.ogg", "OggS" + big}, {"after", tiny}}},
      {.title = "large_member_running_past_the_end",
       .archive = make_archive({{"big", big, std::nullopt, 5 << 20}}),
       .status = 2,
       .out = progress(1),
       .errors = {"member 0 \"big\": the archive ends inside the member: wrote 3145733 of 5242880"},
       .after = {{"big", big}}},
      {.title = "large_write_failure_keeps_the_old_file",
       .archive = make_archive({{"old", big}, {"new", big}, {"small", tiny}}),
       .before = {{"old", "old content"}},
       .status = 2,
       .out = progress(3),
       .errors = {"member 0 \"old\": can't write the file: File too large",
                  "member 1 \"new\": can't write the file: File too large"},
       .after = {{"old", "old content"}, {"small", tiny}},
       .file_size_limit = 2 << 20,
       .windows_errors = {"member 0 \"old\": can't write the file: ",
                          "member 1 \"new\": can't write the file: "}},

      // Output files that cannot be created or written.
      {.title = "missing_directory_in_the_name",
       .archive = make_archive({{"nodir/x", tiny}, {"ok", tiny}}),
       .status = 2,
       .out = progress(2),
       .errors = {"member 0 \"nodir/x\": can't create the file: No such file or directory"},
       .after = {{"ok", tiny}},
       .windows_errors = {"member 0 \"nodir/x\": can't create the file: "}},
      // A name that ends in a directory can't become a file, whatever that directory holds.
      {.title = "names_that_end_in_a_directory",
       .archive = make_archive({{".", tiny}, {"sub/.", tiny}, {"sub/", tiny}, {"ok", tiny}}),
       .before = {{"sub", "<dir>"}},
       .status = 2,
       .out = progress(4),
       .errors = {"error: member 0 \".\": can't create the file: Is a directory",
                  "error: member 1 \"sub/.\": can't create the file: Is a directory",
                  "error: member 2 \"sub/\": can't create the file: Is a directory"},
       .after = {{"sub", "<dir>"}, {"ok", tiny}},
       .untouched = {"sub"},
       .windows_errors = {"error: member 0 \".\": can't create the file: ",
                          "error: member 1 \"sub/.\": can't create the file: ",
                          "error: member 2 \"sub/\": can't create the file: "}},
      {.title = "name_of_an_existing_directory",
       .archive = make_archive({{"sub", tiny}}),
       .before = {{"sub", "<dir>"}},
       .status = 2,
       .out = progress(1),
       .errors = {"member 0 \"sub\": can't replace the existing file: Is a directory"},
       .after = {{"sub", "<dir>"}},
       .windows_errors = {"member 0 \"sub\": can't replace the existing file: "}},
      // A replaced name is renamed only once its content is on disk, a batch at a time; the
      // lines of the members after it wait for the outcome, so they keep member order.
      {.title = "lines_after_a_refused_replacement_keep_member_order",
       .archive = make_archive({{"sub", tiny}, {"../up", tiny}, {"old", se01, std::nullopt, 800}}),
       .before = {{"sub", "<dir>"}, {"old", "old content"}},
       .status = 2,
       .out = progress(3),
       .errors = {"member 0 \"sub\": can't replace the existing file: ",
                  "member 1 \"../up\": the name has a \"..\" component; not extracted",
                  "member 2 \"old\": the archive ends inside the member: wrote 500 of 800 bytes"},
       .after = {{"sub", "<dir>"}, {"old", se01}}},
      // The link's replacement waits when the next member's turn comes: that member must find
      // the file the run put there, as a run that renamed at once would.
      {.title = "replaced_link_then_used_as_a_directory",
       .archive = make_archive({{"link", tiny}, {"link/x", tiny}, {"ok", tiny}}),
       .before = {{"dir", "<dir>"}, {"link", "-> dir"}},
       .status = 2,
       .out = progress(3),
       .errors = {"member 1 \"link/x\": can't create the file: Not a directory"},
       .after = {{"dir", "<dir>"}, {"link", tiny}, {"ok", tiny}},
       .untouched = {"dir"},
       .posix_only = "Windows refuses to rename a file over a link to a directory"},
      {.title = "failed_write_keeps_the_old_file_and_leaves_no_trace",
       .archive = make_archive({{"old", filler(5000)}, {"new", filler(5000)}, {"small", tiny}}),
       .before = {{"old", "old content"}},
       .status = 2,
       .out = progress(3),
       .errors = {"member 0 \"old\": can't write the file: File too large",
                  "member 1 \"new\": can't write the file: File too large"},
       .after = {{"old", "old content"}, {"small", tiny}},
       .file_size_limit = 4096,
       // wine passes the file size limit on to the Windows build as a failing WriteFile.
       .windows_errors = {"member 0 \"old\": can't write the file: ",
                          "member 1 \"new\": can't write the file: "}},
      // A file of exactly the limit is fine; one byte more fails, for an Ogg stream as well.
      {.title = "file_size_limit_boundary",
       .archive = make_archive({{"at", filler(4096)},
                                {"over", filler(4097)},
                                {"song", with_stream_prefix("OggS" + filler(4093))},
                                {"after", tiny}}),
       .status = 2,
       .out = progress(4),
       .errors = {"member 1 \"over\": can't write the file: File too large",
                  "member 2 \"song.ogg\": can't write the file: File too large"},
       .after = {{"at", filler(4096)}, {"after", tiny}},
       .file_size_limit = 4096,
       .windows_errors = {"member 1 \"over\": can't write the file: ",
                          "member 2 \"song.ogg\": can't write the file: "}},
  };
  return cases;
}

bool links(const std::pair<const std::string, std::string>& entry) {
  return entry.second.starts_with("-> ");
}

// The names among those a case expects to create that the file system under `dir` can't hold.
std::vector<std::string> refused_names(const fs::path& dir, const tool_case& c) {
  std::vector<std::string> refused;
  for (const auto& [name, content] : c.after) {
    if (content == "<dir>" || c.before.contains(name)) continue;
    const std::size_t slash = name.rfind('/');
    if (!can_hold_name(dir, slash == std::string::npos ? name : name.substr(slash + 1))) {
      refused.push_back(name);
    }
  }
  return refused;
}

// A name as messages show it, for the bytes the cases' names hold: a backslash, a double quote and
// bytes that are not ASCII (a lone 0xff) are escaped.
std::string shown(const std::string& name) {
  std::string text;
  for (const char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"' || byte >= 0x80) {
      constexpr const char* digits = "0123456789abcdef";
      text += std::string("\\x") + digits[byte >> 4] + digits[byte & 0xf];
    } else {
      text += ch;
    }
  }
  return text;
}

class ToolCase : public testing::TestWithParam<tool_case> {};

TEST_P(ToolCase, ConsoleStatusAndFiles) {
  const tool_case& c = GetParam();
  const bool windows = testing_windows_build();
  if (windows && c.posix_only != nullptr) GTEST_SKIP() << "POSIX only: " << c.posix_only;
  if (!windows && c.windows_only != nullptr) GTEST_SKIP() << "Windows only: " << c.windows_only;
  const std::vector<std::string>& errors =
      windows && !c.windows_errors.empty() ? c.windows_errors : c.errors;
  scratch_dir root;
  const bool needs_links =
      std::ranges::any_of(c.before, links) || std::ranges::any_of(c.outside, links);
  if (needs_links && !has_symlinks(root.path())) {
    GTEST_SKIP() << "the file system here has no symbolic links, so none can stand in the way";
  }
  // Names this file system refuses (exFAT takes no '?', ':' or '\\'): each is an ordinary member
  // error saying the file could not be created, and the rest of the run is as anywhere else.
  const std::vector<std::string> refused = refused_names(root.path(), c);
  if (!refused.empty()) {
    note_adapted("the file system refuses " + std::to_string(refused.size()) +
                 " of the names; checked that each is a member error and the rest is extracted");
  }
  std::map<std::string, std::string> after = c.after;
  for (const std::string& name : refused) after.erase(name);
  const fs::path work = root.path() / "work";
  fs::create_directory(work);
  const fs::path archive = root.path() / "in.dat";
  std::string archive_path = archive.string();
  std::optional<loop_device> loop;
  if (c.on_loop_device) {
    // A loop device ends at the last whole 512-byte sector: pad the data area up to one.
    write_file(archive, c.archive + std::string((512 - c.archive.size() % 512) % 512, '\0'));
    loop.emplace(archive);
    if (loop->path().empty()) GTEST_SKIP() << "no loop device here: " << loop->failure();
    archive_path = loop->path();
  } else {
    write_file(archive, c.archive);
  }
  make_tree(work, c.before);

  make_tree(root.path(), c.outside);
  if (!c.must_not_appear.empty()) fs::remove(c.must_not_appear);

  // Beside the working directory, and in every directory a link may lead a write to, nothing may
  // happen during the run.
  change_watch watch;
  ASSERT_TRUE(watch.add(root.path(), "."));
  for (const auto& [name, content] : c.outside) {
    if (content == "<dir>") {
      ASSERT_TRUE(watch.add(root.path() / name, name));
    }
  }
  for (const std::string& name : c.untouched) ASSERT_TRUE(watch.add(work / name, "work/" + name));

  // The file size limit reaches a Windows build through wine, which would die of SIGXFSZ itself.
  const child_options options{
      .cwd = work,
      .file_size_limit = c.file_size_limit,
      .runner_ignores_sigxfsz = windows,
      .address_space_limit = windows ? std::nullopt : c.address_space_limit};
  child_result r;
  if (c.appended_while_held.empty()) {
    r = run_child(tool_command({archive_path}), options);
  } else {
    held_child child(tool_command({archive_path}), options, "pread");
    ASSERT_TRUE(child.wait_until_held());
    std::ofstream(archive, std::ios::binary | std::ios::app) << c.appended_while_held;
    child.release();
    r = child.wait();
  }

  std::vector<std::string> changes = watch.changes();
  if (!c.appended_while_held.empty()) std::erase(changes, "written ./in.dat");
  EXPECT_EQ(changes, std::vector<std::string>{});
  EXPECT_EQ(r.status, refused.empty() ? c.status : 2);
  EXPECT_EQ(r.out, c.out);
  std::vector<std::string> err_lines = lines(r.err);
  for (const std::string& name : refused) {
    const std::string line = "\"" + shown(name) + "\": can't create the file: ";
    const auto found = std::ranges::find_if(
        err_lines, [&](const std::string& l) { return l.find(line) != std::string::npos; });
    if (found == err_lines.end()) {
      ADD_FAILURE() << "no line with " << line << " in\n" << r.err;
    } else {
      err_lines.erase(found);
    }
  }
  EXPECT_EQ(err_lines.size(), errors.size()) << r.err;
  for (std::size_t i = 0; i < std::min(err_lines.size(), errors.size()); ++i) {
    EXPECT_NE(err_lines[i].find(errors[i]), std::string::npos)
        << "line " << i << ": " << err_lines[i] << "\nexpected to contain: " << errors[i];
    EXPECT_TRUE(err_lines[i].starts_with("error: ")) << err_lines[i];
  }
  EXPECT_EQ(tree_difference(tree(work), after), "");
  // Nothing may appear beside the working directory either.
  std::map<std::string, std::string> beside = tree(root.path());
  std::erase_if(beside, [](const auto& entry) {
    return entry.first == "in.dat" || entry.first == "work" || entry.first.starts_with("work/");
  });
  EXPECT_EQ(tree_difference(beside, c.outside), "");
  if (!c.must_not_appear.empty()) {
    EXPECT_FALSE(fs::exists(c.must_not_appear));
    fs::remove(c.must_not_appear);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, ToolCase, testing::ValuesIn(tool_cases()),
                         [](const auto& info) { return info.param.title; });

// Command lines that never get to an archive: wrong arguments, or a path that names no regular
// file.
struct command_case {
  std::string title;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
  // Why the case holds only for a POSIX build; it is skipped, with this reason, against Windows.
  const char* posix_only = nullptr;
};

void PrintTo(const command_case& c, std::ostream* os) { *os << c.title; }

class CommandLine : public testing::TestWithParam<command_case> {};

TEST_P(CommandLine, PrintsAndFails) {
  const command_case& c = GetParam();
  if (testing_windows_build() && c.posix_only != nullptr) {
    GTEST_SKIP() << "POSIX only: " << c.posix_only;
  }
  scratch_dir work;
  make_tree(work.path(), {{"a_directory", "<dir>"}, {"in.dat", make_archive({{"x", "data"}})}});
  // A FIFO nobody writes to: opening it to read would wait for a writer forever. exFAT has none.
  if (::mkfifo((work.path() / "a_fifo").c_str(), 0644) != 0 &&
      std::ranges::find(c.args, "a_fifo") != c.args.end()) {
    GTEST_SKIP() << "the file system here has no FIFOs: " << std::strerror(errno);
  }
  const auto before = tree(work.path());

  // Far more than any run takes; the bound turns a hang into a failure instead of a stuck suite.
  constexpr std::chrono::seconds hang_limit(20);
  child_process child(tool_command(c.args), {.cwd = work.path()});
  const std::optional<child_result> r = child.wait_for(hang_limit);
  ASSERT_TRUE(r) << "still running after " << hang_limit.count() << " s: the tool hangs";

  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->out, c.out);
  EXPECT_EQ(r->err, c.err);
  EXPECT_EQ(tree_difference(tree(work.path()), before), "") << "the archive must not be opened";
}

constexpr const char* usage = "usage: ./vostrel_dat [infile]\n";
constexpr const char* cant_open = "error: can't open file\n";
constexpr const char* special_files = "FIFOs and /dev are POSIX files; wine shows them differently";

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    testing::Values(
        command_case{"no_argument", {}, 1, usage, ""},
        command_case{"two_arguments", {"in.dat", "in.dat"}, 1, usage, ""},
        command_case{"missing_archive", {"missing.dat"}, 1, "", cant_open},
        command_case{"directory_as_archive", {"a_directory"}, 1, "", cant_open},
        // Only a regular file can be read as an archive: a FIFO would block, and a
        // character device has no size and may never end.
        command_case{"fifo_as_archive", {"a_fifo"}, 1, "", cant_open, special_files},
        command_case{"dev_null_as_archive", {"/dev/null"}, 1, "", cant_open, special_files},
        command_case{"dev_zero_as_archive", {"/dev/zero"}, 1, "", cant_open, special_files},
        command_case{"dev_urandom_as_archive", {"/dev/urandom"}, 1, "", cant_open, special_files}),
    [](const auto& info) { return info.param.title; });

// An archive path in any script opens: on Windows the path comes from the wide command line, so
// no character is lost to the ANSI code page. Member names are bytes, as ever.
struct script_case {
  std::string title;
  std::string name;
};

void PrintTo(const script_case& c, std::ostream* os) { *os << c.title; }

class ArchivePath : public testing::TestWithParam<script_case> {};

TEST_P(ArchivePath, OpensWhateverTheScript) {
  scratch_dir root;
  const script_case& c = GetParam();
  const std::string name = c.name + ".dat";
  write_file(root.path() / name, make_archive({{"se01", "ten bytes!"}}));
  fs::create_directory(root.path() / "work");
  const child_result r = run_child(tool_command({"../" + name}), {.cwd = root.path() / "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(1));
  EXPECT_EQ(tree_difference(tree(root.path() / "work"), {{"se01", "ten bytes!"}}), "");
}

INSTANTIATE_TEST_SUITE_P(Scripts, ArchivePath,
                         testing::Values(script_case{"japanese", "音楽"},
                                         script_case{"greek", "μουσική"},
                                         script_case{"cyrillic", "музыка"},
                                         script_case{"emoji", "🎵"}, script_case{"accented", "été"}),
                         [](const auto& info) { return info.param.title; });

// A member whose output is the archive being read is refused, whatever name reaches the archive:
// replacing it would lose the very input the user asked to read. Every other member is extracted
// and the archive keeps its bytes. A symbolic link to the archive is only a name, which the member
// replaces as any other. Through an overlay mount one file shows under two paths with two
// devices: the merged directory's and, for a file that lives in the upper directory, that
// directory's own file system's.
enum class overlay_side {
  none,
  archive_in_upper,   // the archive named by its path in the upper directory, the run in the merged
  archive_in_merged,  // the archive named by its path in the merged directory, the run in the upper
};

struct archive_itself_case {
  std::string title;
  std::string archive;    // where the archive lies beneath the working directory; the argument
  std::string member;     // the member's stored name
  std::string output;     // the name it is written under
  std::string link{};     // when set, a hard link to the archive made under this name
  std::string symlink{};  // when set, a symbolic link to the archive made under this name
  bool refused = true;
  // On an overlay mount: the archive lies in the upper directory, as `archive` names it, and is
  // named by its absolute path through the other side than the one the run stands in.
  overlay_side overlay = overlay_side::none;
};

// An overlay mount whose lower, upper and work directories lie on a tmpfs of its own under `dir`,
// `archive` put at `name` in the upper directory before it is mounted; both mounts undone on
// destruction, the overlay first.
struct overlay_mount {
  overlay_mount(const fs::path& dir, const std::string& name, const std::string& archive)
      : root(dir / "overlay") {
    fs::create_directory(root);
    tmp.emplace("vostrel_overlay", root, "tmpfs", "size=16m");
    if (!tmp->mounted()) {
      failure = tmp->failure();
      return;
    }
    for (const char* sub : {"lower", "upper", "work", "merged"}) fs::create_directory(root / sub);
    write_file(root / "upper" / name, archive);
    overlay.emplace("overlay", root / "merged", "overlay",
                    "lowerdir=" + (root / "lower").string() + ",upperdir=" +
                        (root / "upper").string() + ",workdir=" + (root / "work").string());
    if (!overlay->mounted()) failure = overlay->failure();
  }
  bool mounted() const { return failure.empty(); }

  fs::path root;
  std::string failure;  // why the mounts could not be made; "" once both are
  // Declared in this order so the overlay goes before the tmpfs beneath it.
  std::optional<mount_guard> tmp;
  std::optional<mount_guard> overlay;
};

void PrintTo(const archive_itself_case& c, std::ostream* os) { *os << c.title; }

class TheArchiveItself
    : public testing::TestWithParam<std::tuple<archive_itself_case, bool /*no_tmpfile*/>> {};

TEST_P(TheArchiveItself, IsNeverReplaced) {
  const archive_itself_case& c = std::get<0>(GetParam());
  const bool no_tmpfile = std::get<1>(GetParam());
  const bool windows = testing_windows_build();
  if (windows && no_tmpfile) GTEST_SKIP() << "a Windows build always writes under a temporary name";
  if (windows && !c.symlink.empty()) GTEST_SKIP() << "symbolic links are POSIX only here";
  const std::string evil = c.output.ends_with(".ogg") ? with_stream_prefix("OggS evil") : "evil";
  const std::string b = filler(100000, 'b');
  const std::string archive = make_archive({{c.member, evil}, {"b", b}});
  scratch_dir root;
  fs::path work = root.path() / "work";
  std::string argument = c.archive;
  std::optional<overlay_mount> overlay;
  if (c.overlay == overlay_side::none) {
    fs::create_directories((work / c.archive).parent_path());
    write_file(work / c.archive, archive);
  } else {
    if (windows) GTEST_SKIP() << "overlay mounts are Linux only";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
    overlay.emplace(root.path(), c.archive, archive);
    if (!overlay->mounted()) GTEST_SKIP() << overlay->failure;
    const bool in_upper = c.overlay == overlay_side::archive_in_upper;
    work = overlay->root / (in_upper ? "merged" : "upper");
    argument = (overlay->root / (in_upper ? "upper" : "merged") / c.archive).string();
  }
  std::map<std::string, std::string> after = {{c.archive, archive}, {"b", b}};
  if (c.archive.find('/') != std::string::npos) after["s"] = "<dir>";
  if (!c.link.empty()) {
    fs::create_directories((work / c.link).parent_path());
    after["s"] = "<dir>";
    std::error_code linked;
    fs::create_hard_link(work / c.archive, work / c.link, linked);
    if (linked) GTEST_SKIP() << "the file system has no hard links: " << linked.message();
    after[c.link] = archive;
  }
  if (!c.symlink.empty()) {
    if (!has_symlinks(work)) GTEST_SKIP() << "the file system has no symbolic links";
    fs::create_symlink(c.archive, work / c.symlink);
  }
  if (!c.refused) after[c.output] = evil.substr(c.output.ends_with(".ogg") ? 64 : 0);

  std::vector<std::string> argv = tool_command({argument});
  if (no_tmpfile) argv.insert(argv.begin(), {VOSTREL_FORCE_FALLBACK_PATH, "--no-tmpfile"});
  const child_result r = run_child(argv, {.cwd = work});

  EXPECT_EQ(r.out, progress(2));
  if (c.refused) {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: member 0 \"" + c.output +
                         "\": the name is the archive being read; not extracted\n");
  } else {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(tree_difference(tree(work), after), "");
  if (overlay.has_value()) {
    EXPECT_TRUE(read_file(argument) == archive) << "the archive, read by the path named, changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, TheArchiveItself,
    testing::Combine(
        testing::Values(
            archive_itself_case{
                .title = "own_name", .archive = "a.dat", .member = "a.dat", .output = "a.dat"},
            archive_itself_case{.title = "through_a_directory",
                                .archive = "s/a.dat",
                                .member = "s/a.dat",
                                .output = "s/a.dat"},
            archive_itself_case{
                .title = "ogg_output_name", .archive = "a.ogg", .member = "a", .output = "a.ogg"},
            archive_itself_case{.title = "hard_link",
                                .archive = "a.dat",
                                .member = "s/other",
                                .output = "s/other",
                                .link = "s/other"},
            archive_itself_case{.title = "symbolic_link_is_replaced",
                                .archive = "a.dat",
                                .member = "ln",
                                .output = "ln",
                                .symlink = "ln",
                                .refused = false},
            archive_itself_case{.title = "overlay_archive_named_in_the_upper_directory",
                                .archive = "a.dat",
                                .member = "a.dat",
                                .output = "a.dat",
                                .overlay = overlay_side::archive_in_upper},
            archive_itself_case{.title = "overlay_archive_named_in_the_merged_directory",
                                .archive = "a.dat",
                                .member = "a.dat",
                                .output = "a.dat",
                                .overlay = overlay_side::archive_in_merged}),
        testing::Bool()),
    [](const auto& info) {
      return std::get<0>(info.param).title + (std::get<1>(info.param) ? "_no_tmpfile" : "");
    });

// The shipped sample: its Ogg member comes out byte for byte as the stream that was embedded.
TEST(SampleArchive, ExtractsTheEmbeddedStream) {
  const fs::path examples = VOSTREL_EXAMPLES_DIR;
  scratch_dir work;
  const child_result r =
      run_child(tool_command({(examples / "sample.dat").string()}), {.cwd = work.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, progress(3));
  EXPECT_EQ(r.err, "");
  const auto files = tree(work.path());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("bgm01.ogg"), read_file(examples / "tone.ogg"));
  EXPECT_TRUE(files.at("readme.txt").starts_with("This is"));
  EXPECT_EQ(files.at("se01").size(), 200u);
}

// A small file that claims 2^31-1 members finishes at once and within a small address space:
// work and memory follow the archive's length, not the count.
TEST(HostileCounts, HugeCountInATinyArchive) {
  scratch_dir root;
  std::vector<test_member> members(31, test_member{"m", "", 0, 0});
  write_file(root.path() / "in.dat", make_archive(members, {.count = INT32_MAX}));
  child_options options{.cwd = root.path()};
#if !defined(__SANITIZE_ADDRESS__) && !defined(VOSTREL_SANITIZED)
  // wine itself cannot start in so small an address space, so against a Windows build only the
  // time bound is checked.
  if (!testing_windows_build()) options.address_space_limit = 64ul << 20;
#endif
  const child_result r = run_child(tool_command({"in.dat"}), options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress(INT32_MAX));
  EXPECT_NE(r.err.find("31 of 2147483647 records are whole"), std::string::npos) << r.err;
}

// A sparse archive of `count` records (`length` bytes; whatever is not written is a hole of
// zeros, which costs no disk), with `records` written at their directory positions and `data`
// at the start of the data area. False where the file system can't hold it: one without sparse
// files (exFAT) must store every zero.
bool write_sparse_archive(const fs::path& path, std::int32_t count, std::int64_t length,
                          const std::map<std::int32_t, test_member>& records,
                          const std::string& data = "") {
  const std::int64_t data_start = 16 + 32 * std::int64_t{count};
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  f << std::string(12, 'h') << u32le(static_cast<std::uint32_t>(count));
  for (const auto& [index, m] : records) {
    std::string name = m.name;
    name.resize(16, '\0');
    f.seekp(16 + 32 * std::int64_t{index});
    f << name << u32le(static_cast<std::uint32_t>(m.offset.value_or(0)))
      << u32le(static_cast<std::uint32_t>(m.size.value_or(0))) << std::string(8, '\0');
  }
  if (!data.empty() && data_start < length) {
    f.seekp(data_start);
    f << data;
  }
  f.close();
  std::error_code error;
  fs::resize_file(path, static_cast<std::uintmax_t>(length), error);
  return !error;
}

// Directories far larger than memory should allow, read as extraction advances: tens of millions
// of records in a sparse file, with members scattered through them, and directories cut short
// inside a batch of records and at a batch's edge. Every case runs in a small address space and
// in far less time than reading the archive's bytes one by one would take.
TEST(HostileCounts, LargeAndCutShortDirectories) {
  constexpr std::int32_t tens_of_millions = 20'000'000;
  const std::int64_t full = 16 + 32 * std::int64_t{tens_of_millions};
  struct directory_case {
    const char* title;
    std::int32_t count;
    std::int64_t length;
    std::map<std::int32_t, test_member> records;
    std::string data;
    int status;
    std::vector<std::string> errors;  // the whole of standard error, line by line
    std::map<std::string, std::string> after;
  };
  const auto whole_records = [](std::int32_t n) { return 16 + 32 * std::int64_t{n}; };
  for (const directory_case& c : {
           directory_case{"zero records only", tens_of_millions, full, {}, "", 0, {}, {}},
           directory_case{"members scattered through zero records",
                          tens_of_millions,
                          full + 10,
                          {{0, {"first", "", 0, 4}},
                           {2047, {"edge", "", 4, 2}},
                           {2048, {"next", "", 6, 1}},
                           {10'000'000, {"middle", "", 2, 5}},
                           {10'000'001, {"negative", "", 0, -1}},
                           {tens_of_millions - 1, {"last", "", 7, 3}}},
                          "0123456789",
                          2,
                          {"error: member 10000001 \"negative\": negative size -1"},
                          {{"first", "0123"},
                           {"edge", "45"},
                           {"next", "6"},
                           {"middle", "23456"},
                           {"last", "789"}}},
           directory_case{"cut inside a batch",
                          5000,
                          whole_records(3000) + 17,
                          {{0, {"negative", "", 0, -1}}, {2999, {"late", "", 0, 0}}},
                          "",
                          2,
                          {"error: member 0 \"negative\": negative size -1",
                           "error: the archive ends inside its directory: 3000 of 5000 records "
                           "are whole"},
                          {{"late", ""}}},
           directory_case{"cut at a batch's edge",
                          5000,
                          whole_records(4096) + 31,
                          {{0, {"negative", "", 0, -1}}, {4095, {"late", "", 0, 0}}},
                          "",
                          2,
                          {"error: member 0 \"negative\": negative size -1",
                           "error: the archive ends inside its directory: 4096 of 5000 records "
                           "are whole"},
                          {{"late", ""}}},
       }) {
    SCOPED_TRACE(c.title);
    scratch_dir root;
    const fs::path work = root.path() / "work";
    fs::create_directory(work);
    if (!write_sparse_archive(root.path() / "in.dat", c.count, c.length, c.records, c.data)) {
      GTEST_SKIP() << "the file system has no room for a sparse archive of " << c.length
                   << " bytes: it has no sparse files";
    }
    child_options options{.cwd = work};
#if !defined(__SANITIZE_ADDRESS__) && !defined(VOSTREL_SANITIZED)
    if (!testing_windows_build()) options.address_space_limit = 64ul << 20;
#endif
    const child_result r = run_child(tool_command({"../in.dat"}), options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, progress(c.count));
    EXPECT_EQ(lines(r.err), c.errors);
    EXPECT_EQ(tree(work), c.after);
  }
}

}  // namespace
