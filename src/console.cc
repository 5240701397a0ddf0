// console: a small unbuffered-at-newline stream buffer over a file descriptor.
#include "console.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include "messages.h"

namespace {

std::string errno_text(int error_number) {
  return messages::system_text(system_code::from_errno(error_number));
}

// What one write call did: the count written, or the error number of its failure.
struct write_result {
  long written = 0;
  int error_number = 0;  // set when written < 0
};

write_result write_some(int fd, const char* data, std::size_t size) {
#ifdef _WIN32
  constexpr std::size_t max_write = 1u << 30;
  const long n = ::_write(fd, data, static_cast<unsigned>(size < max_write ? size : max_write));
#else
  const auto n = static_cast<long>(::write(fd, data, size));
#endif
  return {n, n < 0 ? errno : 0};
}

// Waits until `fd`, which said it would block, can take more; false when that can't be known.
// A stream left non-blocking by another program sharing it (a terminal, a pipe) then behaves as a
// blocking one would: every line arrives, however slowly the reader takes them.
bool wait_until_writable(int fd) {
#ifdef _WIN32
  (void)fd;
  return false;
#else
  pollfd want{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&want, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
#endif
}

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

}  // namespace

void write_at_once(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const auto [n, write_error] = write_some(fd, text.data(), text.size());
    if (n < 0 && write_error == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

console_buffer::console_buffer(int fd, bool closed) : fd_(fd), closed_(closed) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

console_buffer::~console_buffer() { drain(); }

bool console_buffer::write_out(const char* data, std::size_t size) {
  if (!failure_.empty()) return false;  // one failure is enough; don't retry every line
  if (closed_) {
    failure_ = errno_text(EBADF);
    return false;
  }
  while (size > 0) {
    const auto [n, write_error] = write_some(fd_, data, size);
    if (n < 0 && write_error == EINTR) continue;
    const int error_number = n < 0 ? write_error : EIO;
    if (n < 0 && would_block(error_number) && wait_until_writable(fd_)) continue;
    if (n <= 0) {
      failure_ = errno_text(error_number);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool console_buffer::drain() {
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return pending == 0 || write_out(buffer_.data(), pending);
}

console_buffer::int_type console_buffer::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize console_buffer::xsputn(const char* s, std::streamsize n) {
  const auto room = static_cast<std::streamsize>(epptr() - pptr());
  if (n <= room) {
    traits_type::copy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  if (!drain() || !write_out(s, static_cast<std::size_t>(n))) return 0;
  return n;
}

int console_buffer::sync() { return drain() ? 0 : -1; }

std::string stream_failure(const std::ostream& stream) {
  if (const auto* console = dynamic_cast<const console_stream*>(&stream)) {
    if (!console->failure().empty()) return console->failure();
  }
  return std::string(messages::stream_failed);
}
