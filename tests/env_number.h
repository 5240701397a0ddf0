// Whole numbers from the environment, for the counts and seeds of randomised process tests: a
// bounded count in CI, a long run locally (VOSTREL_INTERRUPT_RUNS=300, say).
#ifndef VOSTREL_DAT_TESTS_ENV_NUMBER_H_
#define VOSTREL_DAT_TESTS_ENV_NUMBER_H_

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

// The whole number in environment variable `name`: `fallback` when it is unset or empty,
// nullopt when it holds anything else.
inline std::optional<std::uint64_t> env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const char* end = text + std::strlen(text);
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

#endif  // VOSTREL_DAT_TESTS_ENV_NUMBER_H_
