// memory_disk: the tree, the handles, the faults and the durable state, all under one mutex.
#include "memory_disk.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "temporary_name.h"

namespace {

// splitmix64: small, and the same sequence for a seed on every platform.
struct seeded_bits {
  std::uint64_t state;
  std::uint64_t next() {
    // The state advances by a fixed step on every call and the output is a mix of the new state,
    // so one seed always yields one sequence.
    std::uint64_t x = (state += 0x9e3779b97f4a7c15u);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
  }
  // A number from 0 to `bound` inclusive.
  std::uint64_t up_to(std::uint64_t bound) { return next() % (bound + 1); }
};

// Wraps an errno value in the system_code that every disk call returns.
system_code error(int number) { return system_code::from_errno(number); }

// The per-directory calls take one component only and answer EINVAL to anything else. An empty
// name passes here, and those callers answer ENOENT to it afterwards.
bool single_component(const std::string& name) { return name.find('/') == std::string::npos; }

bool is_dot(const std::string& name) { return name == "." || name == ".."; }

// The components of a set-up path, "" and "." left out; nullopt for a ".." component.
std::optional<std::vector<std::string>> components(std::string_view path) {
  // Example: "a//./b/" gives {"a", "b"}, "a/../b" gives nullopt, and "" gives an empty list, not
  // nullopt.
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

std::string_view name_of(call_kind kind) {
  // The names must follow call_kind's order, since an enumerator's value indexes this array. The
  // static_assert catches a change in the count but not a reordering.
  static constexpr std::array<std::string_view, call_kind_count> names = {
      "open_working_directory",
      "open_beneath",
      "open_component",
      "close_directory",
      "directory_exists",
      "look_up",
      "append_only",
      "free_bytes",
      "file_system_of",
      "sync_file_system",
      "create_unnamed",
      "create_exclusive",
      "write",
      "copy_range",
      "sync_file",
      "link_unnamed",
      "rename",
      "remove",
      "close_file",
      "mark_pending",
  };
  static_assert(static_cast<std::size_t>(call_kind::mark_pending) + 1 == call_kind_count);
  return names[static_cast<std::size_t>(kind)];
}

// Sums the per-kind call counts only; bytes_written is not part of it.
std::uint64_t call_counts::total() const {
  std::uint64_t sum = 0;
  for (const std::uint64_t n : calls) sum += n;
  return sum;
}

// Lists each path whose last component is temporary_name_prefix followed by exactly six ASCII
// letters or digits, at any depth of the tree.
std::vector<std::string> temporary_names(const disk_tree& t) {
  std::vector<std::string> found;
  for (const auto& [path, content] : t) {
    const std::size_t slash = path.rfind('/');
    const std::string_view leaf = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    // The length is checked first, so the suffix taken below is always exactly six characters.
    if (leaf.size() != temporary_name_prefix.size() + 6 || !leaf.starts_with(temporary_name_prefix))
      continue;
    const std::string_view suffix = leaf.substr(temporary_name_prefix.size());
    const bool alphanumeric = std::all_of(suffix.begin(), suffix.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (alphanumeric) found.push_back(path);
  }
  return found;
}

using entry_map = std::map<std::string, int, std::less<>>;

// Nodes are only ever appended, never erased, so a node number stays valid for the disk's whole
// life. Node 0 is the root. A file that nothing holds any more loses its bytes, not its slot.
struct memory_disk::state {
  struct node {
    enum class type : std::uint8_t { file, directory, link };
    type kind = type::file;
    std::string data;           // a file's content or a link's target
    // A prefix length: data[0, durable) survives every cut in after_cut, and the rest may be lost.
    std::size_t durable = 0;    // how much of a file's content is durable
    entry_map entries;          // a directory's names
    // The names after_cut starts from; the log replays later changes onto them.
    entry_map durable_entries;  // its names as of the last sync
    int parent = 0;             // a directory's parent (the root's is itself)
    // The number of directory entries naming the node; the root starts at 1 without any entry.
    int links = 0;              // names that hold it
    int open = 0;               // handles on it
    bool append_only = false;
    // Set only by create_unnamed and cleared by the first link_unnamed, so a file can be brought
    // back from having no name at most once.
    bool linkable = false;  // an unnamed file not yet linked: link_unnamed may name it
    bool dirty = false;     // in `dirty`
    // Kept in step with `used` by recount: while true, the node's data size is part of `used`.
    bool counted = false;   // its bytes count against the capacity
    // Ticks of `clock`, not real time; look_up scales them to nanoseconds.
    std::int64_t modified = 0;
    std::int64_t changed = 0;
  };
  // A closed handle keeps its slot. Handle numbers are first_handle plus the slot index and are
  // never reused.
  enum class handle_type : std::uint8_t { closed, directory, file };
  struct handle {
    int node = -1;
    handle_type type = handle_type::closed;
  };
  // A name change not yet durable, replayable on any tree of names.
  struct name_change {
    enum class op : std::uint8_t { add, rename, remove };
    op what = op::add;
    // `dir` is the directory node holding the name, `node` the node it names, and `to` is the new
    // name of a rename.
    int dir = 0;
    int node = 0;
    std::string name;
    std::string to;
  };
  struct rule {
    disk_fault fault;
    // Counts the calls that matched the fault's kind and member, whether or not the rule fired.
    std::uint64_t seen = 0;
  };

  std::vector<node> nodes;
  std::vector<handle> handles;
  // The number of handles not closed, checked against handle_limit.
  std::size_t open_handles = 0;
  // Name changes since the last sync_file_system, in the order they were made.
  std::vector<name_change> log;
  std::vector<int> dirty;     // files whose content is not all durable
  std::vector<int> released;  // files no name or handle holds, their bytes kept for after_cut
  // The sum of the sizes of every counted file, compared against `capacity` by write and
  // free_bytes.
  std::int64_t used = 0;
  std::int64_t clock = 0;

  // Without a capacity, free_bytes reports nothing and write never fails with ENOSPC.
  std::optional<std::int64_t> capacity;
  std::optional<std::size_t> handle_limit;
  unnamed_file_support unnamed = unnamed_file_support::made;
  bool open_beneath = true;
  bool syncs_file_systems = true;

  std::vector<rule> rules;
  // 0 means no cut. Otherwise the call whose count reaches cut_at, and every call after it, fails
  // with EIO.
  std::uint64_t cut_at = 0;
  std::uint64_t calls = 0;
  call_counts totals;
  // Keyed by calls_for_member::now() at the time of the call.
  std::map<std::int64_t, call_counts> per_member;

  // The root holds one link from the start, so directory_exists, create_exclusive and the other
  // calls that need a named directory accept it. Its parent is 0, that is, itself.
  state() {
    node root;
    root.kind = node::type::directory;
    root.links = 1;
    nodes.push_back(std::move(root));
  }

  // --- Calls

  // Counts the call and says whether it fails by a power cut or a fault rule.
  system_code enter(call_kind kind, std::int64_t member) {
    const auto k = static_cast<std::size_t>(kind);
    // Counting comes before any check, so calls that fail are counted too.
    ++calls;
    ++totals.calls[k];
    ++per_member[member].calls[k];
    // After a cut the rules are not consulted, and their `seen` counts stop.
    if (cut_at != 0 && calls >= cut_at) return error(EIO);
    int failure = 0;
    // Every matching rule counts the call, even after an earlier rule has already chosen the
    // failure. The first rule added that fires gives the errno. Example: with nth 2, a rule fires
    // on the second matching call only; if persistent, it fires on the second and on every later
    // one.
    for (rule& r : rules) {
      if (r.fault.kind && *r.fault.kind != kind) continue;
      if (r.fault.member && *r.fault.member != member) continue;
      ++r.seen;
      const bool fires = r.seen == r.fault.nth || (r.fault.persistent && r.seen > r.fault.nth);
      if (fires && failure == 0) failure = r.fault.error;
    }
    return failure != 0 ? error(failure) : system_code();
  }

  bool power_cut() const { return cut_at != 0 && calls >= cut_at; }

  std::int64_t tick() { return ++clock; }

  // --- Handles

  handle* find_handle(int h) {
    // Numbers below first_handle, beyond the last slot, or on a closed slot all give nullptr.
    if (h < first_handle) return nullptr;
    const auto i = static_cast<std::size_t>(h - first_handle);
    if (i >= handles.size() || handles[i].type == handle_type::closed) return nullptr;
    return &handles[i];
  }

  // The directory node of handle `h`, or -1 with *failure set.
  int directory(int h, system_code* failure) {
    const handle* found = find_handle(h);
    if (found == nullptr) {
      *failure = error(EBADF);
      return -1;
    }
    if (found->type != handle_type::directory) {
      *failure = error(ENOTDIR);
      return -1;
    }
    return found->node;
  }

  // The file node of handle `h`, or -1 with *failure set.
  int file(int h, system_code* failure) {
    const handle* found = find_handle(h);
    if (found == nullptr || found->type != handle_type::file) {
      *failure = error(EBADF);
      return -1;
    }
    return found->node;
  }

  // With no limit set, the handles are never full.
  bool handles_full() const { return handle_limit && open_handles >= *handle_limit; }

  // An open handle holds a file's bytes, so recount may start counting them again. The number
  // returned is the new slot's index plus first_handle.
  int open_handle(int n, handle_type type) {
    handles.push_back({n, type});
    ++open_handles;
    ++nodes[n].open;
    recount(n);
    return first_handle + static_cast<int>(handles.size() - 1);
  }

  // The slot stays, marked closed. Once the last handle and name are gone, recount stops counting
  // the file and queues it in `released`.
  void close_handle(handle* h) {
    const int n = h->node;
    *h = handle{};
    --open_handles;
    --nodes[n].open;
    recount(n);
  }

  // --- Space

  // A file's bytes count while a name or a handle holds it.
  void recount(int n) {
    node& x = nodes[n];
    if (x.kind != node::type::file) return;
    const bool held = x.links > 0 || x.open > 0;
    if (held == x.counted) return;
    x.counted = held;
    const auto size = static_cast<std::int64_t>(x.data.size());
    used += held ? size : -size;
    if (!held) released.push_back(n);
  }

  // The `dirty` flag keeps a node from appearing twice in the list.
  void mark_dirty(int n) {
    node& x = nodes[n];
    if (!x.dirty && x.durable < x.data.size()) {
      x.dirty = true;
      dirty.push_back(n);
    }
  }

  // --- Names

  int new_node(node::type kind) {
    node x;
    x.kind = kind;
    x.modified = x.changed = tick();
    nodes.push_back(std::move(x));
    return static_cast<int>(nodes.size() - 1);
  }

  // The node `name` names in directory `dir` ("." and ".." included), or -1.
  int find(int dir, const std::string& name) const {
    if (name == ".") return dir;
    if (name == "..") return nodes[dir].parent;
    const auto found = nodes[dir].entries.find(name);
    return found == nodes[dir].entries.end() ? -1 : found->second;
  }

  // Callers check first that `name` is free; an existing entry would be overwritten without its
  // node losing a link.
  void add_name(int dir, const std::string& name, int n) {
    nodes[dir].entries[name] = n;
    ++nodes[n].links;
    nodes[n].changed = nodes[dir].modified = tick();
    recount(n);
  }

  // Takes a name from node `n`, and, for a directory, every name beneath it.
  void drop_link(int n) {
    node& x = nodes[n];
    --x.links;
    x.changed = tick();
    if (x.kind == node::type::directory && x.links == 0) {
      for (const auto& [name, child] : x.entries) drop_link(child);
      x.entries.clear();
    }
    recount(n);
  }

  template <typename entries_function>
  static void apply(const name_change& c, const entries_function& entries_of) {
    // `entries_of` chooses the set of names being changed, so one replay serves both make_durable
    // and after_cut. A rename or remove erases the old name only if it still names the same node.
    // Example: replaying a rename of "a" to "b" where "a" now names another node leaves "a" and
    // only sets "b".
    entry_map& names = entries_of(c.dir);
    switch (c.what) {
      case name_change::op::add:
        names[c.name] = c.node;
        break;
      case name_change::op::rename: {
        const auto from = names.find(c.name);
        if (from != names.end() && from->second == c.node) names.erase(from);
        names[c.to] = c.node;
        break;
      }
      case name_change::op::remove: {
        const auto found = names.find(c.name);
        if (found != names.end() && found->second == c.node) names.erase(found);
        break;
      }
    }
  }

  // Everything visible becomes durable, as after syncfs.
  void make_durable() {
    for (const name_change& c : log) {
      apply(c, [this](int dir) -> entry_map& { return nodes[dir].durable_entries; });
    }
    log.clear();
    for (const int n : dirty) {
      nodes[n].durable = nodes[n].data.size();
      nodes[n].dirty = false;
    }
    dirty.clear();
    // No durable name can reach a file that no name holds any more: its bytes can go.
    for (const int n : released) {
      node& x = nodes[n];
      if (!x.counted) {
        // Swapping with an empty string frees the memory, not just the length.
        std::string().swap(x.data);
        x.durable = 0;
      }
    }
    released.clear();
  }

  // The set-up path `path`: its parent directory's node and last component, or false.
  bool parent_of(std::string_view path, int* dir, std::string* leaf) const {
    const auto parts = components(path);
    if (!parts || parts->empty()) return false;
    int at = 0;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      at = find(at, (*parts)[i]);
      if (at < 0 || nodes[at].kind != node::type::directory) return false;
    }
    *dir = at;
    *leaf = parts->back();
    return true;
  }

  // Makes a node of `kind` called `path`, durable at once.
  bool set_up(std::string_view path, node::type kind, std::string_view data) {
    int dir = 0;
    std::string leaf;
    if (!parent_of(path, &dir, &leaf) || find(dir, leaf) >= 0) return false;
    const int n = new_node(kind);
    nodes[n].data = data;
    nodes[n].durable = data.size();
    nodes[n].parent = dir;
    add_name(dir, leaf, n);
    nodes[dir].durable_entries[leaf] = n;
    return true;
  }

  // --- Read back

  template <typename entries_function, typename content_function>
  void walk(int dir, const std::string& prefix, disk_tree* out, const entries_function& entries_of,
            const content_function& content_of) const {
    for (const auto& [name, n] : entries_of(dir)) {
      const std::string path = prefix + name;
      const node& x = nodes[n];
      switch (x.kind) {
        case node::type::directory:
          (*out)[path] = "<dir>";
          walk(n, path + "/", out, entries_of, content_of);
          break;
        case node::type::link:
          (*out)[path] = "-> " + x.data;
          break;
        case node::type::file:
          (*out)[path] = content_of(n);
          break;
      }
    }
  }
};

// The disk starts with the root directory only, unlimited capacity and handles, and unnamed files
// made.
memory_disk::memory_disk() : state_(std::make_unique<state>()) {}

memory_disk::~memory_disk() = default;

// --- Set up

bool memory_disk::make_directory(std::string_view path) {
  // Set-up calls take the mutex but don't go through enter, so they are not counted, and no fault
  // or cut applies to them.
  std::lock_guard lock(mutex_);
  return state_->set_up(path, state::node::type::directory, {});
}

bool memory_disk::make_file(std::string_view path, std::string_view content) {
  std::lock_guard lock(mutex_);
  return state_->set_up(path, state::node::type::file, content);
}

bool memory_disk::make_link(std::string_view path, std::string_view target) {
  std::lock_guard lock(mutex_);
  return state_->set_up(path, state::node::type::link, target);
}

// Keys are visited in map order, where "a" sorts before "a/b", so a parent is made before its
// children. The first failure stops the loop, and the entries made before it remain.
bool memory_disk::make_tree(const disk_tree& entries) {
  for (const auto& [path, content] : entries) {
    bool made = false;
    if (content == "<dir>") {
      made = make_directory(path);
    } else if (content.starts_with("-> ")) {
      made = make_link(path, std::string_view(content).substr(3));
    } else {
      made = make_file(path, content);
    }
    if (!made) return false;
  }
  return true;
}

// The name goes from both the visible and the durable names, with no log entry, so the removal
// survives any cut. A directory goes with everything beneath it, whether empty or not.
bool memory_disk::remove_path(std::string_view path) {
  std::lock_guard lock(mutex_);
  state& s = *state_;
  int dir = 0;
  std::string leaf;
  if (!s.parent_of(path, &dir, &leaf)) return false;
  const auto found = s.nodes[dir].entries.find(leaf);
  if (found == s.nodes[dir].entries.end()) return false;
  const int n = found->second;
  s.nodes[dir].entries.erase(found);
  s.nodes[dir].durable_entries.erase(leaf);
  s.drop_link(n);
  return true;
}

// Every component must be a directory, so the target must be one; "" names the root. In an
// append-only directory, rename and remove fail with EPERM.
bool memory_disk::set_append_only(std::string_view path, bool on) {
  std::lock_guard lock(mutex_);
  state& s = *state_;
  int n = 0;
  const auto parts = components(path);
  if (!parts) return false;
  for (const std::string& part : *parts) {
    n = s.find(n, part);
    if (n < 0 || s.nodes[n].kind != state::node::type::directory) return false;
  }
  s.nodes[n].append_only = on;
  return true;
}

void memory_disk::set_unnamed_files(unnamed_file_support how) {
  std::lock_guard lock(mutex_);
  state_->unnamed = how;
}

void memory_disk::set_open_beneath(bool on) {
  std::lock_guard lock(mutex_);
  state_->open_beneath = on;
}

void memory_disk::set_syncs_file_systems(bool on) {
  std::lock_guard lock(mutex_);
  state_->syncs_file_systems = on;
}

void memory_disk::set_handle_limit(std::optional<std::size_t> limit) {
  std::lock_guard lock(mutex_);
  state_->handle_limit = limit;
}

void memory_disk::set_capacity(std::optional<std::int64_t> bytes) {
  std::lock_guard lock(mutex_);
  state_->capacity = bytes;
}

// --- Faults

void memory_disk::add_fault(const disk_fault& fault) {
  // A rule's `seen` starts at 0; rules keep the order they were added in, and the first one to
  // fire wins.
  std::lock_guard lock(mutex_);
  state_->rules.push_back({fault, 0});
}

void memory_disk::clear_faults() {
  std::lock_guard lock(mutex_);
  state_->rules.clear();
}

// The comparison uses the calls already made: if they already reach `nth`, the very next call
// fails. 0 cancels the cut.
void memory_disk::cut_power_at(std::uint64_t nth) {
  std::lock_guard lock(mutex_);
  state_->cut_at = nth;
}

bool memory_disk::power_is_cut() const {
  std::lock_guard lock(mutex_);
  return state_->power_cut();
}

// --- Read back

disk_tree memory_disk::visible_tree() const {
  // The names and contents as they are now, cut or not.
  std::lock_guard lock(mutex_);
  const state& s = *state_;
  disk_tree out;
  s.walk(
      0, "", &out, [&s](int dir) -> const entry_map& { return s.nodes[dir].entries; },
      [&s](int n) { return s.nodes[n].data; });
  return out;
}

// The same state and the same seed give the same tree, since every random choice comes from `bits`
// in a fixed order: the log first, then the files in walk order.
disk_tree memory_disk::after_cut(persistence_model model, std::uint64_t seed) const {
  if (model == persistence_model::none_lost) return visible_tree();
  std::lock_guard lock(mutex_);
  const state& s = *state_;
  seeded_bits bits{seed};

  // The durable names, and on them the name changes that survive.
  std::vector<entry_map> names(s.nodes.size());
  for (std::size_t i = 0; i < s.nodes.size(); ++i) names[i] = s.nodes[i].durable_entries;
  const auto entries_of = [&names](int dir) -> entry_map& { return names[dir]; };
  if (model == persistence_model::ordered) {
    // Ordered: a prefix of the log survives, of a length from 0 to the whole log. Example: with 3
    // changes, `kept` is 0 to 3, and the first `kept` changes are replayed.
    const std::uint64_t kept = bits.up_to(s.log.size());
    for (std::uint64_t i = 0; i < kept; ++i) state::apply(s.log[i], entries_of);
  } else {
    // Otherwise each change survives on its own bit, independently of the others.
    for (const state::name_change& c : s.log) {
      if ((bits.next() & 1) != 0) state::apply(c, entries_of);
    }
  }

  // Each file's content, chosen once whatever names reach it.
  std::map<int, std::string> chosen;
  // A file durable in full shows as it is. Otherwise one of three outcomes is drawn, and it is
  // remembered in `chosen`, so two names of one file show the same bytes. Example with data
  // "abcdef" and durable 2: case 0 gives "ab", case 1 gives "ab" plus 0 to 4 more bytes (3 gives
  // "abcde"), and case 2 gives "ab" followed by four zero bytes.
  const auto content_of = [&](int n) -> std::string {
    const state::node& x = s.nodes[n];
    if (x.durable == x.data.size()) return x.data;
    const auto made = chosen.find(n);
    if (made != chosen.end()) return made->second;
    std::string content;
    switch (bits.next() % 3) {
      case 0:  // nothing new reached the disk
        content = x.data.substr(0, x.durable);
        break;
      case 1:  // the new content, cut anywhere past the durable part
        content = x.data.substr(0, x.durable + bits.up_to(x.data.size() - x.durable));
        break;
      default:  // the new length reached the disk, the new blocks did not
        content = x.data.substr(0, x.durable);
        content.resize(x.data.size(), '\0');
        break;
    }
    chosen.emplace(n, content);
    return content;
  };
  disk_tree out;
  s.walk(
      0, "", &out, [&names](int dir) -> const entry_map& { return names[dir]; }, content_of);
  return out;
}

// Returns the handle numbers in ascending order.
std::vector<int> memory_disk::open_handles() const {
  std::lock_guard lock(mutex_);
  std::vector<int> open;
  for (std::size_t i = 0; i < state_->handles.size(); ++i) {
    if (state_->handles[i].type != state::handle_type::closed) {
      open.push_back(first_handle + static_cast<int>(i));
    }
  }
  return open;
}

// Counts every call that went through enter, failed ones included.
std::uint64_t memory_disk::calls_made() const {
  std::lock_guard lock(mutex_);
  return state_->calls;
}

call_counts memory_disk::counts() const {
  std::lock_guard lock(mutex_);
  return state_->totals;
}

call_counts memory_disk::counts_for(std::int64_t member) const {
  std::lock_guard lock(mutex_);
  const auto found = state_->per_member.find(member);
  // A member never seen gives all-zero counts.
  return found == state_->per_member.end() ? call_counts{} : found->second;
}

std::int64_t memory_disk::used_bytes() const {
  std::lock_guard lock(mutex_);
  return state_->used;
}

// --- output_disk

bool memory_disk::unnamed_files() const {
  // True for every setting but unknown_to_the_system, including settings where create_unnamed
  // still refuses with EOPNOTSUPP.
  std::lock_guard lock(mutex_);
  return state_->unnamed != unnamed_file_support::unknown_to_the_system;
}

bool memory_disk::syncs_file_systems() const {
  std::lock_guard lock(mutex_);
  return state_->syncs_file_systems;
}

system_code memory_disk::open_working_directory(int* dir) {
  *dir = -1;
  // Like every call below: the output is reset first, so a failed call leaves -1; the member is
  // read before the lock is taken; and enter runs before any other check, so a fault or a cut
  // comes first.
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::open_working_directory, member);
      failure.failed())
    return failure;
  if (s.handles_full()) return error(EMFILE);
  *dir = s.open_handle(0, state::handle_type::directory);
  return {};
}

// The checks come in this order: fault, ENOSYS when open_beneath is off, EMFILE, a bad base, an
// empty path with ENOENT, then an absolute path with EXDEV.
system_code memory_disk::open_beneath(int base, const std::string& path, int* dir) {
  *dir = -1;
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::open_beneath, member); failure.failed())
    return failure;
  if (!s.open_beneath) return error(ENOSYS);
  if (s.handles_full()) return error(EMFILE);
  system_code failure;
  const int start = s.directory(base, &failure);
  if (start < 0) return failure;
  if (path.empty()) return error(ENOENT);
  if (path.front() == '/') return error(EXDEV);
  int at = start;
  std::size_t from = 0;
  // Each component is taken up to the next slash; the last pass sets `from` past the end. Empty
  // and "." parts are skipped, so "a//b/" opens a/b.
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Example: "a/.." returns to `base` and succeeds, while "a/../.." fails at the second "..".
      // A link component gives ELOOP, and a file gives ENOTDIR.
      if (at == start) return error(EXDEV);  // an escape from `base`
      at = s.nodes[at].parent;
      continue;
    }
    const int next = s.find(at, part);
    if (next < 0) return error(ENOENT);
    if (s.nodes[next].kind == state::node::type::link) return error(ELOOP);
    if (s.nodes[next].kind != state::node::type::directory) return error(ENOTDIR);
    at = next;
  }
  *dir = s.open_handle(at, state::handle_type::directory);
  return {};
}

system_code memory_disk::open_component(int dir, const std::string& name, int* next,
                                        bool* is_link) {
  *next = -1;
  *is_link = false;
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  const system_code refused = s.enter(call_kind::open_component, member);
  system_code failure;
  const int at = s.directory(dir, &failure);
  // Even when the open fails, whether the name is a link is there to be asked (but not after a
  // power cut).
  const int found = at >= 0 && single_component(name) ? s.find(at, name) : -1;
  if (!s.power_cut()) *is_link = found >= 0 && s.nodes[found].kind == state::node::type::link;
  // After is_link is set, the checks run in this order: refusal, EINVAL, EMFILE, a bad handle,
  // ENOENT, and ENOTDIR. A link therefore fails with ENOTDIR while *is_link is true.
  if (refused.failed()) return refused;
  if (!single_component(name)) return error(EINVAL);
  if (s.handles_full()) return error(EMFILE);
  if (at < 0) return failure;
  if (found < 0) return error(ENOENT);
  if (s.nodes[found].kind != state::node::type::directory) return error(ENOTDIR);
  *next = s.open_handle(found, state::handle_type::directory);
  return {};
}

void memory_disk::close_directory(int dir) noexcept {
  // The fault result is ignored. Only directory handles close here; a file handle or an unknown
  // number is left as it is.
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  try {
    (void)s.enter(call_kind::close_directory, member);
  } catch (...) {
    // Only counting failed; the handle is closed all the same.
  }
  state::handle* h = s.find_handle(dir);
  if (h != nullptr && h->type == state::handle_type::directory) s.close_handle(h);
}

// False when the call is refused, the handle is bad, or the directory has lost its last name, even
// though its handle stays open.
bool memory_disk::directory_exists(int dir) {
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (s.enter(call_kind::directory_exists, member).failed()) return false;
  system_code failure;
  const int at = s.directory(dir, &failure);
  return at >= 0 && s.nodes[at].links > 0;
}

system_code memory_disk::look_up(int dir, const std::string& name,
                                 std::optional<file_identity>* found) {
  found->reset();
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::look_up, member); failure.failed()) {
    return failure;
  }
  system_code failure;
  const int at = s.directory(dir, &failure);
  if (at < 0) return failure;
  if (!single_component(name)) return system_code::from_errno(EINVAL);
  const int node = s.find(at, name);
  if (node < 0) return {};
  const state::node& x = s.nodes[node];
  file_identity id;
  id.volume = volume;
  id.file = static_cast<std::uint64_t>(node) + 2;  // ext4 numbers its root directory 2
  // A directory reports 4096 bytes, and a link reports the length of its target. The times are
  // ticks scaled by 1000, so later changes show later times.
  id.size =
      x.kind == state::node::type::directory ? 4096 : static_cast<std::int64_t>(x.data.size());
  id.modified_ns = x.modified * 1000;
  id.changed_ns = x.changed * 1000;
  *found = id;
  return {};
}

system_code memory_disk::append_only(int dir, bool* yes) {
  *yes = false;
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::append_only, member); failure.failed())
    return failure;
  system_code failure;
  const int at = s.directory(dir, &failure);
  if (at < 0) return failure;
  *yes = s.nodes[at].append_only;
  return {};
}

// Nothing is reported when the call fails, the handle is bad or there is no capacity. The result
// is at least 0, because `used` can exceed a capacity lowered after the bytes were written.
std::optional<std::int64_t> memory_disk::free_bytes(int dir) {
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (s.enter(call_kind::free_bytes, member).failed()) return std::nullopt;
  system_code failure;
  if (s.directory(dir, &failure) < 0 || !s.capacity) return std::nullopt;
  return std::max<std::int64_t>(0, *s.capacity - s.used);
}

// Every directory reports the one `volume`.
std::optional<std::uint64_t> memory_disk::file_system_of(int dir) {
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (s.enter(call_kind::file_system_of, member).failed()) return std::nullopt;
  system_code failure;
  if (s.directory(dir, &failure) < 0) return std::nullopt;
  return volume;
}

// `dir` only has to be a valid directory handle; everything on the disk becomes durable, whichever
// directory it is in.
system_code memory_disk::sync_file_system(int dir) {
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::sync_file_system, member); failure.failed())
    return failure;
  system_code failure;
  if (s.directory(dir, &failure) < 0) return failure;
  s.make_durable();
  return {};
}

// A removed directory gives ENOENT, and any support setting but `made` gives EOPNOTSUPP. The new
// file is held by its handle alone and has no log entry, since it has no name yet.
system_code memory_disk::create_unnamed(int dir, int* file) {
  *file = -1;
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::create_unnamed, member); failure.failed())
    return failure;
  if (s.handles_full()) return error(EMFILE);
  system_code failure;
  const int at = s.directory(dir, &failure);
  if (at < 0) return failure;
  if (s.nodes[at].links == 0) return error(ENOENT);
  if (s.unnamed != unnamed_file_support::made) return error(EOPNOTSUPP);
  const int n = s.new_node(state::node::type::file);
  s.nodes[n].linkable = true;
  *file = s.open_handle(n, state::handle_type::file);
  return {};
}

// The checks come in this order: fault, EINVAL, EMFILE, a bad handle, empty name, name taken,
// removed directory. The name is logged as an add, so until the next sync_file_system, after_cut
// may lose it. The file starts empty.
system_code memory_disk::create_exclusive(int dir, const std::string& name, int* file) {
  *file = -1;
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::create_exclusive, member); failure.failed())
    return failure;
  if (!single_component(name)) return error(EINVAL);
  if (s.handles_full()) return error(EMFILE);
  system_code failure;
  const int at = s.directory(dir, &failure);
  if (at < 0) return failure;
  if (name.empty()) return error(ENOENT);
  if (s.find(at, name) >= 0) return error(EEXIST);  // a dangling link too, as with O_EXCL
  if (s.nodes[at].links == 0) return error(ENOENT);
  const int n = s.new_node(state::node::type::file);
  s.add_name(at, name, n);
  s.log.push_back({state::name_change::op::add, at, n, name, {}});
  *file = s.open_handle(n, state::handle_type::file);
  return {};
}

// Writes always append; there is no offset. Example: with capacity 100 and 95 used, a 10-byte
// write takes 5 and succeeds with *written 5, and the next write fails with ENOSPC. A zero-size
// write returns before the capacity check, so it never gets ENOSPC.
system_code memory_disk::write(int file, const unsigned char* data, std::size_t size,
                               std::size_t* written) {
  *written = 0;
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::write, member); failure.failed())
    return failure;
  system_code failure;
  const int n = s.file(file, &failure);
  if (n < 0) return failure;
  if (size == 0) return {};
  std::size_t take = size;
  if (s.capacity) {
    const std::int64_t room = *s.capacity - s.used;
    if (room <= 0) return error(ENOSPC);
    take = std::min(size, static_cast<std::size_t>(room));
  }
  state::node& x = s.nodes[n];
  x.data.append(reinterpret_cast<const char*>(data), take);
  x.modified = x.changed = s.tick();
  s.used += static_cast<std::int64_t>(take);  // an open file always counts
  s.mark_dirty(n);
  s.totals.bytes_written += take;
  s.per_member[member].bytes_written += take;
  *written = take;
  return {};
}

// The call is counted and can be refused, and the file handle is checked, but it never copies
// anything.
system_code memory_disk::copy_range(int /*in_fd*/, std::int64_t /*pos*/, int file,
                                    std::int64_t /*size*/, std::int64_t* copied) {
  *copied = 0;
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::copy_range, member); failure.failed())
    return failure;
  system_code failure;
  if (s.file(file, &failure) < 0) return failure;
  // The input is a real descriptor, which this disk can't copy from: the caller copies the bytes
  // through memory, as it does between two file systems.
  return error(EXDEV);
}

// Only the content becomes durable; the file's name still waits in the log for sync_file_system.
system_code memory_disk::sync_file(int file) {
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::sync_file, member); failure.failed())
    return failure;
  system_code failure;
  const int n = s.file(file, &failure);
  if (n < 0) return failure;
  s.nodes[n].durable = s.nodes[n].data.size();
  return {};
}

// The checks come in this order: fault, bad file, bad directory, EINVAL, empty name, name taken,
// removed directory, then a file that can't be named again.
system_code memory_disk::link_unnamed(int file, int dir, const std::string& name) {
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::link_unnamed, member); failure.failed())
    return failure;
  system_code failure;
  const int n = s.file(file, &failure);
  if (n < 0) return failure;
  const int at = s.directory(dir, &failure);
  if (at < 0) return failure;
  if (!single_component(name)) return error(EINVAL);
  if (name.empty()) return error(ENOENT);
  if (s.find(at, name) >= 0) return error(EEXIST);
  if (s.nodes[at].links == 0) return error(ENOENT);
  // A file that had names and lost them all can't be named again; only an unnamed file's first
  // link brings a file back from no name.
  if (s.nodes[n].links == 0 && !s.nodes[n].linkable) return error(ENOENT);
  // Cleared before the name is added, so if this file later loses every name, it stays nameless.
  s.nodes[n].linkable = false;
  s.add_name(at, name, n);
  s.log.push_back({state::name_change::op::add, at, n, name, {}});
  return {};
}

// Renames within one directory only. A missing source gives ENOENT before an append-only directory
// gives EPERM.
system_code memory_disk::rename(int dir, const std::string& from, const std::string& to) {
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  if (const system_code failure = s.enter(call_kind::rename, member); failure.failed())
    return failure;
  system_code failure;
  const int at = s.directory(dir, &failure);
  if (at < 0) return failure;
  if (!single_component(from) || !single_component(to)) return error(EINVAL);
  if (from.empty() || to.empty()) return error(ENOENT);
  if (is_dot(from) || is_dot(to)) return error(EBUSY);
  state::node& parent = s.nodes[at];
  const int moved = s.find(at, from);
  if (moved < 0) return error(ENOENT);
  if (parent.append_only) return error(EPERM);
  const int replaced = s.find(at, to);
  // Nothing is logged either, so after_cut sees no change.
  if (replaced == moved) return {};  // two names of one file: nothing to do
  if (replaced >= 0) {
    const bool moved_dir = s.nodes[moved].kind == state::node::type::directory;
    const bool replaced_dir = s.nodes[replaced].kind == state::node::type::directory;
    if (moved_dir && !replaced_dir) return error(ENOTDIR);
    if (!moved_dir && replaced_dir) return error(EISDIR);
    if (replaced_dir && !s.nodes[replaced].entries.empty()) return error(ENOTEMPTY);
  }
  // `from` was found above, so the iterator is valid. The replaced node loses its link only after
  // `to` names the moved one, and replaying the rename sets `to` over the old name, so the
  // replacement needs no log entry of its own.
  parent.entries.erase(parent.entries.find(from));
  parent.entries[to] = moved;
  s.nodes[moved].changed = parent.modified = s.tick();
  if (replaced >= 0) s.drop_link(replaced);
  s.log.push_back({state::name_change::op::rename, at, moved, from, to});
  return {};
}

system_code memory_disk::remove(int dir, const std::string& name) noexcept {
  // noexcept: an exception from counting, from the tree or from the log becomes ENOMEM.
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  try {
    if (const system_code failure = s.enter(call_kind::remove, member); failure.failed())
      return failure;
    system_code failure;
    const int at = s.directory(dir, &failure);
    if (at < 0) return failure;
    if (!single_component(name)) return error(EINVAL);
    if (name.empty()) return error(ENOENT);
    // "." and ".." give EISDIR, the same answer as any directory, which this call never removes.
    if (is_dot(name)) return error(EISDIR);
    const int found = s.find(at, name);
    if (found < 0) return error(ENOENT);
    if (s.nodes[at].append_only) return error(EPERM);
    if (s.nodes[found].kind == state::node::type::directory) return error(EISDIR);
    s.nodes[at].entries.erase(name);
    s.nodes[at].modified = s.tick();
    s.drop_link(found);
    s.log.push_back({state::name_change::op::remove, at, found, name, {}});
    return {};
  } catch (...) {
    return error(ENOMEM);
  }
}

system_code memory_disk::close_file(int file) {
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  state& s = *state_;
  // The refusal is kept and returned after the handle is closed.
  const system_code refused = s.enter(call_kind::close_file, member);
  // The handle ends whether or not the close fails.
  state::handle* h = s.find_handle(file);
  if (h == nullptr || h->type != state::handle_type::file) {
    // A bad number reports the refusal when there is one, and EBADF otherwise.
    return refused.failed() ? refused : error(EBADF);
  }
  s.close_handle(h);
  return refused;
}

std::unique_ptr<pending_name> memory_disk::mark_pending(int /*dir*/, std::string_view /*dir_path*/,
                                                        const std::string& /*name*/) {
  // The call is counted and may be refused, but the refusal is ignored; the result is always
  // nullptr.
  const std::int64_t member = calls_for_member::now();
  std::lock_guard lock(mutex_);
  (void)state_->enter(call_kind::mark_pending, member);
  // Nothing here exists for an interrupt to remove.
  return nullptr;
}
