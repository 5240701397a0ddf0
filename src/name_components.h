// name_components: a walk over the directories a member's name passes through.
#ifndef VOSTREL_DAT_NAME_COMPONENTS_H_
#define VOSTREL_DAT_NAME_COMPONENTS_H_

#include <string>
#include <string_view>

// The characters that separate a name's components: '/' everywhere, and '\\' too on Windows.
inline constexpr std::string_view posix_separators = "/";
inline constexpr std::string_view windows_separators = "/\\";
#ifdef _WIN32
inline constexpr std::string_view path_separators = windows_separators;
#else
inline constexpr std::string_view path_separators = posix_separators;
#endif

// Whether `test` holds for any component of `name`, empty ones and "." included, split at
// `separators`.
template <typename Predicate>
bool any_component(std::string_view name, std::string_view separators, Predicate test) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of(separators, start);
    if (end == std::string_view::npos) end = name.size();
    if (test(name.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Hands out the components of `name` that step somewhere, in order: empty components ("a//b")
// and "." stay where they are and are passed over.
//   name_components walk(dir_part);
//   while (walk.next()) open(walk.component()) ...
class name_components {
 public:
  explicit name_components(std::string_view name, std::string_view separators = path_separators)
      : name_(name), separators_(separators) {}

  // Moves to the next component; false when none is left.
  bool next() {
    while (start_ < name_.size()) {
      std::size_t end = name_.find_first_of(separators_, start_);
      if (end == std::string_view::npos) end = name_.size();
      component_ = name_.substr(start_, end - start_);
      through_ = name_.substr(0, end);
      start_ = end + 1;
      if (!component_.empty() && component_ != ".") return true;
    }
    return false;
  }

  // The current component.
  std::string_view component() const { return component_; }
  // The name from its start to the end of the current component.
  std::string_view through() const { return through_; }

 private:
  std::string_view name_;
  std::string_view separators_;
  std::size_t start_ = 0;
  std::string_view component_;
  std::string_view through_;
};

// Whether the path `name` has a directory part that steps somewhere: a component before its last.
inline bool has_directory_part(std::string_view name) {
  const std::size_t split = name.find_last_of(path_separators);
  return split != std::string_view::npos && name_components(name.substr(0, split)).next();
}

namespace name_detail {
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool same_component(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace name_detail

// The path `name` as one key for every spelling of it ("a//B", "./a/b" and "a/b" alike): the
// components that step somewhere, letters in lower case as in passes_through, joined by '/'.
inline std::string path_key(std::string_view name) {
  std::string key;
  name_components walk(name);
  while (walk.next()) {
    if (!key.empty()) key += '/';
    for (const char c : walk.component()) key += name_detail::lower(c);
  }
  return key;
}

// Whether the path `path` passes through `name`: the components of `name` that step somewhere are
// the first components of `path`, and `path` goes on beyond them, to a component of its own or
// to a separator ("X/" and "X/." use X as a directory as much as "X/y" does). Letters are
// compared without case, as a file system that ignores case would: a match there is only a cost,
// never a loss.
inline bool passes_through(std::string_view path, std::string_view name) {
  name_components along(path);
  name_components through(name);
  bool any = false;
  while (through.next()) {
    if (!along.next()) return false;
    if (!name_detail::same_component(along.component(), through.component())) return false;
    any = true;
  }
  return any &&
         path.find_first_of(path_separators, along.through().size()) != std::string_view::npos;
}

#endif  // VOSTREL_DAT_NAME_COMPONENTS_H_
