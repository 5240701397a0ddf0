// console: the process's standard output and standard error as streams that write straight to
// their descriptors and remember why a write failed.
//
// A console can be closed, full (/dev/full) or a pipe whose reader has gone. None of that may stop
// an extraction, but the run must not end as if all was well either, so the first failure's
// system text is kept for the closing message.
#ifndef VOSTREL_DAT_CONSOLE_H_
#define VOSTREL_DAT_CONSOLE_H_

#include <array>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

class console_buffer final : public std::streambuf {
 public:
  // Writes to descriptor `fd`. With `closed` set, the descriptor was not open when the process
  // started (another file may hold the number now): every write fails as on a closed descriptor.
  console_buffer(int fd, bool closed);
  ~console_buffer() override;
  console_buffer(const console_buffer&) = delete;
  console_buffer& operator=(const console_buffer&) = delete;

  // The system's text for the first write that failed; empty while none has.
  const std::string& failure() const { return failure_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool write_out(const char* data, std::size_t size);
  bool drain();

  int fd_;
  bool closed_;
  std::array<char, 1024> buffer_{};
  std::string failure_;
};

// An ostream over a console_buffer. Lines reach the descriptor at every flush (std::endl).
class console_stream final : public std::ostream {
 public:
  console_stream(int fd, bool closed) : std::ostream(nullptr), buffer_(fd, closed) {
    rdbuf(&buffer_);
  }
  const std::string& failure() const { return buffer_.failure(); }

 private:
  console_buffer buffer_;
};

// Writes `text` to descriptor `fd` as far as the descriptor takes it, without allocating and
// without reporting: for a process that is about to end without unwinding.
void write_at_once(int fd, std::string_view text) noexcept;

// Why `stream` has failed: the system's text when it is a console_stream, else a general phrase.
std::string stream_failure(const std::ostream& stream);

#endif  // VOSTREL_DAT_CONSOLE_H_
