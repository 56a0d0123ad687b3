/*
 * Supplies random bytes from the kernel through one shared, stateless object.
 */
#include "remote/kit/random_source.hpp"

#include <cerrno>

#include <sys/random.h>

namespace vz::remote::kit {
namespace {

class SystemRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      const ssize_t got = ::getrandom(out.data(), out.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      // A large read may return early: 200 of 300 bytes leaves a span of 100 for the next round.
      out = out.subspan(static_cast<std::size_t>(got));
    }
    return true;
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace vz::remote::kit
