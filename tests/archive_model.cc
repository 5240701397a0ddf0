// archive_model: the archive's layout read plainly, one record at a time, and the rules for what
// each record makes, in the order the documented messages give them.
#include "archive_model.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The things a path in the modelled directory can be; the model creates only files, while
// directories and links come only from `before`.
enum class kind { file, directory, link };

struct entry {
  kind what = kind::file;
  // cppcheck-suppress unusedStructMember ; read when the tree is written out
  std::string bytes;  // a file's content, or a link's "-> target"
};

using world = std::map<std::string, entry>;

// Reads four bytes at pos as a little-endian signed value, so FF FF FF FF gives -1; the caller
// keeps pos + 3 inside the archive.
std::int32_t le32(std::string_view archive, std::int64_t pos) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(archive[static_cast<std::size_t>(pos + i)]);
  }
  return static_cast<std::int32_t>(v);
}

// The pieces of `text` between the `separator` characters.
std::vector<std::string> split(const std::string& text, char separator = '/') {
  // An empty text gives one empty piece, and a separator at either end or doubled gives empty
  // pieces there: "a//b/" splits into "a", "", "b", "". The result is never empty, which make_file
  // and model_difference rely on.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find(separator, start);
    parts.push_back(
        text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Problems quote the C library's wording for the error number, as strerror gives it.
std::string system_text(int error_number) { return std::strerror(error_number); }

// Writes `bytes` to `name` in `w`, as the tool would; returns the problem, or "" when the file
// was made at `*made`.
std::string make_file(world& w, const std::string& name, const std::string& bytes,
                      std::string* made) {
  // Every parent component must already be a directory, since the model never creates one; empty
  // and "." components are skipped, so "./d//x" lands at "d/x". For "d/x" with no "d" the answer
  // is ENOENT, with "d" a file ENOTDIR, and with "d" a link the link message.
  std::vector<std::string> parts = split(name);
  const std::string leaf = parts.back();
  parts.pop_back();
  std::string path;
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") continue;
    path += (path.empty() ? "" : "/") + part;
    const auto found = w.find(path);
    if (found == w.end()) return "can't create the file: " + system_text(ENOENT);
    if (found->second.what == kind::link) {
      return "the name passes through a symbolic link; not extracted";
    }
    if (found->second.what == kind::file) return "can't create the file: " + system_text(ENOTDIR);
  }
  // A name ending in "/" or in "." leaves no file name to create.
  if (leaf.empty() || leaf == ".") return "can't create the file: " + system_text(EISDIR);
  path += (path.empty() ? "" : "/") + leaf;
  // An existing directory at the full path is kept and the member fails; a file there is
  // overwritten.
  if (const auto found = w.find(path); found != w.end() && found->second.what == kind::directory) {
    return "can't replace the existing file: " + system_text(EISDIR);
  }
  w[path] = entry{kind::file, bytes};  // a link at the name is replaced, not followed
  *made = path;
  return "";
}

// Only a whole ".." component counts, so "a..b" and "..x" pass.
bool has_parent_component(const std::string& name) {
  for (const std::string& part : split(name)) {
    if (part == "..") return true;
  }
  return false;
}

// "\xNN" escapes back to their bytes; false when `shown` holds a byte that must never appear
// raw (a control byte, DEL, a quote or a backslash that starts no escape).
bool unescape(std::string_view shown, std::string* raw) {
  // Bytes of 0x80 and above pass through raw; only the ASCII controls, DEL and the quote are
  // refused.
  raw->clear();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c == '\\') {
      // An escape needs four characters, \xNN, so i + 3 must still be inside `shown`.
      if (i + 3 >= shown.size()) return false;
      if (shown[i + 1] != 'x') return false;
      const std::string hex(shown.substr(i + 2, 2));
      if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
      }
      raw->push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
      // Together with the loop's ++i this steps past all four characters: "a\x41" gives "aA".
      i += 3;
    } else if (c < 0x20 || c == 0x7f || c == '"') {
      return false;
    } else {
      raw->push_back(static_cast<char>(c));
    }
  }
  return true;
}

model_line plain_line(std::string text) {
  model_line line;
  line.text = std::move(text);
  return line;
}

std::string shown_line(const model_line& line) {
  if (!line.about_member) return line.text;
  return "error: member " + std::to_string(line.index) + " \"" + line.name + "\": " + line.problem;
}

}  // namespace

model_outcome model_extract(std::string_view archive,
                            const std::map<std::string, std::string>& before) {
  world w;
  // "<dir>" is a directory, text starting "-> " a link that keeps that whole text as its bytes,
  // anything else a file's content.
  for (const auto& [path, notation] : before) {
    if (notation == "<dir>") {
      w[path] = entry{kind::directory, ""};
    } else if (notation.starts_with("-> ")) {
      w[path] = entry{kind::link, notation};
    } else {
      w[path] = entry{kind::file, notation};
    }
  }

  model_outcome result;
  const auto length = static_cast<std::int64_t>(archive.size());
  // 16 bytes are the 12-byte header and the member count after it.
  if (length < 16) {
    result.err.push_back(plain_line("error: the archive ends before its member count"));
  } else {
    const std::int32_t count = le32(archive, 12);
    result.out = "number of files: " + std::to_string(count) + "\n";
    // Only whole 32-byte records are read, and none for a count of zero or less: with count 5 and
    // a 90-byte archive, (90 - 16) / 32 gives 2 records.
    const std::int64_t records = count <= 0 ? 0 : std::min<std::int64_t>(count, (length - 16) / 32);
    // Data offsets count from the end of the directory the count declares, even when fewer records
    // are whole: count 3 puts data at 112.
    const std::int64_t data_start = 16 + 32 * std::int64_t{count};
    for (std::int64_t i = 0; i < records; ++i) {
      const std::int64_t record = 16 + 32 * i;
      std::string name(archive.substr(static_cast<std::size_t>(record), 16));
      if (const std::size_t end = name.find('\0'); end != std::string::npos) name.resize(end);
      const std::int32_t offset = le32(archive, record + 16);
      const std::int32_t size = le32(archive, record + 20);
      const std::int64_t start = data_start + offset;

      std::string problem;
      if (size < 0) {
        problem = "negative size " + std::to_string(size);
      } else if (start < 0) {
        problem = "its data would start before the archive (offset " + std::to_string(offset) + ")";
      } else {
        std::int64_t skip = 0;
        // A member whose data shows "OggS" 64 bytes in loses those 64 bytes and gets ".ogg" added
        // to its name, before the name is checked.
        if (size >= 68 && start + 68 <= length &&
            archive.substr(static_cast<std::size_t>(start + 64), 4) == "OggS") {
          skip = 64;
          name += ".ogg";
        }
        // A member with an empty name and no Ogg data is skipped with no message.
        if (name.empty()) continue;
        const std::int64_t end = std::min(start + size, length);
        if (name.starts_with("/")) {
          problem = "the name is an absolute path; not extracted";
        } else if (has_parent_component(name)) {
          problem = "the name has a \"..\" component; not extracted";
        } else if (size > 0 && start >= length) {
          problem = "its data starts past the end of the archive";
        } else {
          // The bytes present after any skipped prefix: start 100, size 200 and a 150-byte archive
          // give 50, then "wrote 50 of 200 bytes".
          const std::int64_t written = std::max<std::int64_t>(0, end - start - skip);
          const std::string bytes =
              written == 0 ? std::string()
                           : std::string(archive.substr(static_cast<std::size_t>(start + skip),
                                                        static_cast<std::size_t>(written)));
          std::string path;
          problem = make_file(w, name, bytes, &path);
          if (problem.empty()) {
            result.files.push_back({i, path, bytes});
          } else {
            // Its bytes were read but have no place; the name is kept raw.
            result.unplaced.push_back({i, name, bytes});
          }
          // A member of size 0 past the end holds all of its nothing.
          if (problem.empty() && size > 0 && start + size > length) {
            problem = "the archive ends inside the member: wrote " + std::to_string(written) +
                      " of " + std::to_string(size - skip) + " bytes";
          }
        }
      }
      if (!problem.empty()) {
        model_line line;
        line.about_member = true;
        line.index = i;
        line.name = name;
        line.problem = problem;
        result.err.push_back(std::move(line));
      }
    }
    // A directory cut short is reported after the members it held.
    if (records < count) {
      result.err.push_back(
          plain_line("error: the archive ends inside its directory: " + std::to_string(records) +
                     " of " + std::to_string(count) + " records are whole"));
    }
  }
  result.out += "finished\n";
  result.status = result.err.empty() ? 0 : 2;
  for (const auto& [path, e] : w) {
    // Links keep their "-> target" bytes, so every entry comes back in the tree notation.
    result.tree[path] = e.what == kind::directory ? "<dir>" : e.bytes;
  }
  return result;
}

std::string model_difference(const model_outcome& want, int status, const std::string& out,
                             const std::string& err,
                             const std::map<std::string, std::string>& tree) {
  // Checked in the order status, standard output, standard error, directory; only the first
  // difference is returned.
  if (status != want.status) {
    return "exit status " + std::to_string(status) + ", the model says " +
           std::to_string(want.status);
  }
  if (out != want.out) return "standard output:\n" + out + "the model says:\n" + want.out;

  std::vector<std::string> lines = split(err, '\n');
  // split always returns a last piece, empty exactly when err ends in a newline; an empty err thus
  // yields no lines.
  if (lines.back().empty()) {
    lines.pop_back();
  } else {
    return "standard error does not end in a newline:\n" + err;
  }
  for (std::size_t i = 0; i < std::max(lines.size(), want.err.size()); ++i) {
    if (i >= lines.size()) return "missing error line: " + shown_line(want.err[i]);
    if (i >= want.err.size()) return "unexpected error line: " + lines[i];
    const model_line& line = want.err[i];
    if (!line.about_member) {
      if (lines[i] != line.text) return "error line " + lines[i] + ", the model says " + line.text;
      continue;
    }
    // error: member I "SHOWN": PROBLEM, where SHOWN holds no raw quote, so the first one after
    // the opening quote closes it.
    const std::string head = "error: member " + std::to_string(line.index) + " \"";
    const std::size_t close = lines[i].find('"', head.size());
    std::string raw;
    // The line must start with the member's head and end in the expected problem, and its shown
    // name must unescape to exactly the raw name.
    if (!lines[i].starts_with(head) || close == std::string::npos ||
        lines[i].substr(close) != "\": " + line.problem ||
        !unescape(std::string_view(lines[i]).substr(head.size(), close - head.size()), &raw) ||
        raw != line.name) {
      return "error line " + lines[i] + ", the model says " + shown_line(line);
    }
  }

  for (const auto& [path, content] : want.tree) {
    const auto found = tree.find(path);
    if (found == tree.end()) return "missing: " + path;
    // Content is compared in full, but the message gives only the two sizes.
    if (found->second != content) {
      return "changed: " + path + " holds " + std::to_string(found->second.size()) +
             " bytes, the model says " + std::to_string(content.size());
    }
  }
  for (const auto& [path, content] : tree) {
    if (!want.tree.contains(path)) return "unexpected: " + path;
  }
  return "";
}
