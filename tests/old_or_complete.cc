// The old-or-complete rule over a directory read back: each file's name first, then every other
// name, each fault said with what the name holds.
#include "old_or_complete.h"

#include <filesystem>

namespace {

// Thirteen-byte prefix plus exactly six more bytes; a name of any other length is judged as an
// ordinary stray.
bool is_temporary_name(const std::string& name) {
  return name.size() == 19 && name.starts_with(".vostrel_dat-");
}

// What `content`, found under a name that is no file's, is.
std::string what_it_holds(const std::string& content, const std::vector<expected_file>& files) {
  // Checked first, since an empty string begins every member.
  if (content.empty()) return "an empty file";
  // The first file that matches wins, so content that begins an earlier member is reported against
  // that member.
  for (const expected_file& f : files) {
    if (content == f.complete) return "the complete content of " + f.name;
    if (f.complete.starts_with(content)) {
      return "the first " + std::to_string(content.size()) + " of " +
             std::to_string(f.complete.size()) + " bytes of " + f.name;
    }
  }
  return std::to_string(content.size()) + " bytes of no member";
}

// Whether `content`, found under a temporary name, is something `allowed` lets a kill leave.
bool allowed_leftover(const std::string& content, const std::vector<expected_file>& files,
                      kill_leftovers allowed) {
  for (const expected_file& f : files) {
    // any_part passes every prefix, the complete content and an empty file included.
    if (allowed == kill_leftovers::any_part && f.complete.starts_with(content)) return true;
    // Any allowance other than none also takes a whole copy, but only of a file that had old
    // content.
    if (allowed != kill_leftovers::none && f.old && content == f.complete) return true;
  }
  return false;
}

}  // namespace

std::string old_or_complete_findings(const std::map<std::string, std::string>& found,
                                     const std::vector<expected_file>& files,
                                     const std::map<std::string, std::string>& before,
                                     bool finished, kill_leftovers allowed, int* leftovers) {
  // Matched names are erased from this copy, which leaves the second loop only the rest.
  std::map<std::string, std::string> others = found;
  std::string report;
  for (const expected_file& f : files) {
    const auto it = others.find(f.name);
    if (it == others.end()) {
      // An unfinished run may not have reached a new file yet.
      if (f.old || finished) report += f.name + ": missing\n";
      continue;
    }
    const std::string& content = it->second;
    // Old content passes only while the run is unfinished; e.g. complete "hello", no old,
    // unfinished, found "hel" gives "partial, the first 3 of 5 bytes".
    if (content != f.complete && (finished || content != f.old)) {
      report += f.name + ": ";
      if (content == f.old) {
        report += "still the old content after a finished run\n";
      } else if (f.complete.starts_with(content)) {
        report += "partial, the first " + std::to_string(content.size()) + " of " +
                  std::to_string(f.complete.size()) + " bytes\n";
      } else {
        report += std::to_string(content.size()) + " bytes, neither old nor the member's\n";
      }
    }
    others.erase(it);
  }
  for (const auto& [name, content] : others) {
    const auto kept = before.find(name);
    // A directory kept from before is expected.
    if (kept != before.end() && kept->second == "<dir>" && content == "<dir>") continue;
    // Only the last component is tested, so temporaries in subdirectories count too.
    if (is_temporary_name(std::filesystem::path(name).filename().string()) &&
        allowed_leftover(content, files, allowed)) {
      if (leftovers != nullptr) ++*leftovers;
      continue;
    }
    report += "stray name " + name + ": " + what_it_holds(content, files) + "\n";
  }
  return report;
}
