// status: what a step that can fail returns. Success, or the complete phrase a member's line shows
// ("can't write the file: No space left on device") together with the system's code behind it,
// taken at the failing call, so that no caller has to read errno or GetLastError() afterwards.
#ifndef VOSTREL_DAT_STATUS_H_
#define VOSTREL_DAT_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// The system's code for a failure. Windows numbers its failures two ways: the C runtime's errno
// values and the API's GetLastError() values; POSIX has errno alone.
struct system_code {
  enum class scheme : std::uint8_t { none, errno_value, windows };
  scheme from = scheme::none;
  unsigned long value = 0;

  static system_code from_errno(int error_number) {
    return {scheme::errno_value, static_cast<unsigned long>(error_number)};
  }
  static system_code from_windows(unsigned long error) { return {scheme::windows, error}; }

  bool failed() const { return from != scheme::none; }
  bool is_errno(int error_number) const {
    return from == scheme::errno_value && value == static_cast<unsigned long>(error_number);
  }
  // Another file already holds the name asked for.
  bool name_taken() const;
  // The process or the system has run out of something the run itself may be holding: file
  // descriptors, disk space or quota, memory. A sign that too much is on its way at once (files in
  // flight, replacements waiting with their old files still in place), not that this one can't be
  // made: it may be made once the run lets go of the rest.
  bool shortage() const;
  // What only this platform counts as such a shortage (system_error_posix.cc,
  // system_error_win32.cc).
  bool platform_shortage() const;
};

class [[nodiscard]] status {
 public:
  enum class kind : std::uint8_t {
    ok,
    failed,       // text() says why
    refused,      // the tool decided against it (a name it will not write); text() says why
    unsupported,  // the system can't do this here; the caller takes another way
  };

  status() = default;  // success
  static status unsupported() { return status(kind::unsupported, {}, {}); }
  // A failure the system reported: `what` followed by the system's text for `code`
  // (messages::io_error; defined in messages.cc).
  static status io(std::string_view what, system_code code);
  // A failure the tool found itself, such as an archive cut short; `text` is the whole phrase.
  static status failed(std::string text) { return status(kind::failed, std::move(text), {}); }
  // A failure the tool decided itself, such as a refused name; `text` is the whole phrase. Never
  // worth trying again.
  static status refused(std::string text) { return status(kind::refused, std::move(text), {}); }
  // Memory could not be had (defined in messages.cc).
  static status out_of_memory();

  bool ok() const { return kind_ == kind::ok; }
  bool is_unsupported() const { return kind_ == kind::unsupported; }
  bool is_refused() const { return kind_ == kind::refused; }
  const std::string& text() const { return text_; }
  // See system_code::shortage.
  bool shortage() const { return kind_ == kind::failed && code_.shortage(); }

 private:
  status(kind k, std::string text, system_code code)
      : kind_(k), text_(std::move(text)), code_(code) {}

  kind kind_ = kind::ok;
  std::string text_;
  system_code code_;
};

#endif  // VOSTREL_DAT_STATUS_H_
