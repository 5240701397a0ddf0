// The floor for the extraction benchmark: the least any extractor of this format must do, with no
// checks at all. It trusts the archive completely, so run it only on the benchmark's own archives.
//
//   floor [--threads N] [--unnamed] write|copy ARCHIVE
//
//   write            maps the whole archive into memory once; per member only creates, writes and
//                    closes its file (members holding an Ogg stream behind the 64-byte prefix go
//                    to NAME.ogg without it, as the tool writes them)
//   copy             per member creates its file, has the kernel copy the member into it with
//                    copy_file_range, and closes it (no Ogg rule: for archives of plain members)
//   --threads N      N threads share the members, each doing the same per-member work; thread t
//                    takes members t, t+N, t+2N, ... (default 1: all on the main thread)
//   --unnamed        each file is made unnamed (O_TMPFILE) in the current directory and given its
//                    name when complete, with linkat(fd, "", ..., AT_EMPTY_PATH); without it, files
//                    are made by name with O_CREAT|O_TRUNC
//
// The benchmark's archives hold unique names, so the unnamed variants link and never rename.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum class naming { direct, unnamed };

struct options {
  bool copy = false;  // copy_file_range rather than write from the mapping
  int threads = 1;
  naming names = naming::direct;
  const char* archive = nullptr;
};

// The archive as every thread sees it.
struct archive {
  int fd = -1;
  const unsigned char* bytes = nullptr;  // the whole archive ("write") or its directory ("copy")
  std::uint32_t count = 0;
  std::int64_t data_start = 0;
};

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool fail(const char* what) {
  std::perror(what);
  return false;
}

bool parse_options(int argc, char** argv, options* opt) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      const std::string_view count = argv[++i];
      const auto [end, error] =
          std::from_chars(count.data(), count.data() + count.size(), opt->threads);
      if (error != std::errc() || end != count.data() + count.size() || opt->threads < 1) {
        return false;
      }
    } else if (arg == "--unnamed") {
      opt->names = naming::unnamed;
    } else {
      return false;
    }
  }
  if (argc - i != 2) return false;
  const std::string_view mode = argv[i];
  if (mode != "write" && mode != "copy") return false;
  opt->copy = mode == "copy";
  opt->archive = argv[i + 1];
  return true;
}

// Maps the archive for "write"; for "copy" reads only the count and directory into `directory`.
bool open_archive(const options& opt, std::vector<unsigned char>* directory, archive* arc) {
  arc->fd = ::open(opt.archive, O_RDONLY);
  if (arc->fd < 0) return fail("open archive");
  if (opt.copy) {
    unsigned char count_field[4];
    if (::pread(arc->fd, count_field, 4, 12) != 4) return fail("read count");
    directory->resize(16 + 32 * static_cast<std::size_t>(le32(count_field)));
    if (::pread(arc->fd, directory->data(), directory->size(), 0) !=
        static_cast<ssize_t>(directory->size())) {
      return fail("read directory");
    }
    arc->bytes = directory->data();
  } else {
    struct stat st {};
    if (::fstat(arc->fd, &st) != 0) return fail("fstat");
    void* map =
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, arc->fd, 0);
    if (map == MAP_FAILED) return fail("mmap");
    arc->bytes = static_cast<const unsigned char*>(map);
  }
  arc->count = le32(arc->bytes + 12);
  arc->data_start = 16 + 32 * std::int64_t{arc->count};
  return true;
}

int create(const options& opt, const std::string& name) {
  if (opt.names == naming::direct) return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  return ::open(".", O_TMPFILE | O_WRONLY, 0666);
}

// Gives an unnamed file its name; a file made by name has one already.
bool link_name(const options& opt, int out, const std::string& name) {
  if (opt.names == naming::unnamed) {
    return ::linkat(out, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
  }
  return true;
}

bool extract(const options& opt, const archive& arc, std::uint32_t i) {
  const unsigned char* record = arc.bytes + 16 + 32 * std::size_t{i};
  std::string name(reinterpret_cast<const char*>(record),
                   strnlen(reinterpret_cast<const char*>(record), 16));
  std::int64_t start = arc.data_start + static_cast<std::int32_t>(le32(record + 16));
  std::int64_t size = static_cast<std::int32_t>(le32(record + 20));
  if (!opt.copy && size >= 68 && std::memcmp(arc.bytes + start + 64, "OggS", 4) == 0) {
    name += ".ogg";
    start += 64;
    size -= 64;
  }
  const int out = create(opt, name);
  if (out < 0) return fail("create");
  if (opt.copy) {
    loff_t pos = start;
    std::int64_t left = size;
    while (left > 0) {
      const ssize_t n =
          ::copy_file_range(arc.fd, &pos, out, nullptr, static_cast<std::size_t>(left), 0);
      if (n <= 0) return fail("copy_file_range");
      left -= n;
    }
  } else if (::write(out, arc.bytes + start, static_cast<std::size_t>(size)) != size) {
    return fail("write");
  }
  if (!link_name(opt, out, name)) return fail("linkat");
  if (::close(out) != 0) return fail("close");
  return true;
}

// The members thread `t` of opt.threads extracts.
bool extract_share(const options& opt, const archive& arc, std::uint32_t t) {
  const auto n = static_cast<std::uint32_t>(opt.threads);
  for (std::uint32_t i = t; i < arc.count; i += n) {
    if (!extract(opt, arc, i)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  if (!parse_options(argc, argv, &opt)) {
    (void)std::fputs(
        "usage: floor [--threads N] [--unnamed] write|copy ARCHIVE\n",
        stderr);
    return 2;
  }
  std::vector<unsigned char> directory;
  archive arc;
  if (!open_archive(opt, &directory, &arc)) return 1;

  if (opt.threads == 1) return extract_share(opt, arc, 0) ? 0 : 1;
  // One flag per thread (not vector<bool>, whose elements share bytes).
  std::vector<char> ok(static_cast<std::size_t>(opt.threads), 0);
  {
    std::vector<std::jthread> workers;
    for (std::uint32_t t = 0; t < ok.size(); ++t) {
      workers.emplace_back([&opt, &arc, &ok, t] { ok[t] = extract_share(opt, arc, t) ? 1 : 0; });
    }
  }
  for (const char each : ok) {
    if (each == 0) return 1;
  }
  return 0;
}
