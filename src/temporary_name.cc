// temporary_name: a random suffix from a per-process seed and a counter.
#include "temporary_name.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace {

// splitmix64: spreads consecutive counter values over all 64 bits.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

std::uint64_t process_seed() {
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= (static_cast<std::uint64_t>(device()) << 32) | device();
  } catch (...) {
    // No entropy source: the clock alone still differs between runs.
  }
  return seed;
}

}  // namespace

std::string temporary_name() {
  static const std::uint64_t seed = process_seed();
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t bits = mix(seed + counter.fetch_add(1, std::memory_order_relaxed));
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(temporary_name_prefix);
  for (int i = 0; i < 6; ++i) {
    name += alphabet[bits % alphabet.size()];
    bits /= alphabet.size();
  }
  return name;
}
