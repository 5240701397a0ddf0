// File and tree helpers for the process tests.
#include "file_tree.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Truncating matters when the file exists: a longer old file would otherwise keep its tail.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> found;
  // The iterator does not follow directory symlinks, so a link to a directory is listed once, as a
  // link, and its contents are not walked.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Lexically: fs::relative would resolve a symlink to the path of its target.
    const std::string rel = e.path().lexically_relative(dir).string();
    // The symlink test comes first because is_directory and is_regular_file follow the link: a
    // link to a file would otherwise be recorded with its target's bytes.
    if (e.is_symlink()) {
      found[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      found[rel] = "<dir>";
    } else if (e.is_regular_file()) {
      found[rel] = read_file(e.path());
    } else {
      found[rel] = "<other>";
    }
  }
  return found;
}

namespace {

// Short contents as they are; long ones by their size.
std::string summary(const std::string& content) {
  // For example, 40 bytes are quoted whole, while 41 bytes become "41 bytes".
  if (content.size() <= 40) return '"' + content + '"';
  return std::to_string(content.size()) + " bytes";
}

}  // namespace

std::string tree_difference(const std::map<std::string, std::string>& actual,
                            const std::map<std::string, std::string>& expected) {
  std::string report;
  for (const auto& [name, content] : actual) {
    const auto wanted = expected.find(name);
    if (wanted == expected.end()) {
      report += "unexpected " + name + ": " + summary(content) + "\n";
    } else if (wanted->second != content) {
      // A write cut short shows as a prefix: actual "abc" against expected "abcdef" gets the note.
      report += "changed " + name + ": " + summary(content) + ", expected " +
                summary(wanted->second) +
                (wanted->second.starts_with(content) ? " (it holds a prefix)" : "") + "\n";
    }
  }
  // The first pass only sees names in `actual`; this pass reports those found only in `expected`.
  for (const auto& [name, content] : expected) {
    if (!actual.contains(name))
      report += "missing " + name + ": expected " + summary(content) + "\n";
  }
  return report;
}

void make_tree(const fs::path& dir, const std::map<std::string, std::string>& entries) {
  for (const auto& [name, content] : entries) {
    // A file whose bytes are exactly "<dir>", or start with "-> ", can't be made this way.
    if (content == "<dir>") {
      fs::create_directory(dir / name);
    } else if (content.starts_with("-> ")) {
      fs::create_symlink(content.substr(3), dir / name);
    } else {
      write_file(dir / name, content);
    }
  }
}

std::filesystem::path make_directory_tree(const std::filesystem::path& root,
                                          const std::string& name,
                                          const std::map<std::string, std::string>& before) {
  std::filesystem::path work = root / name;
  // create_directory returns false without throwing when `work` already exists, so an existing
  // directory is reused and keeps what it held.
  std::filesystem::create_directory(work);
  make_tree(work, before);
  return work;
}
