// A random stream defined by its algorithm alone, so that a seed gives the
// same numbers on every platform, compiler and library version (the
// standard library's distributions do not promise that).
#pragma once

#include <cstdint>

namespace icp {

// SplitMix64 (Steele, Lea and Flood, 2014): the state advances by
// 0x9E3779B97F4A7C15 and each output is the state mixed by
// z = (z ^ z >> 30) * 0xBF58476D1CE4E5B9, z = (z ^ z >> 27) * 0x94D049BB133111EB,
// z ^ z >> 31 (all modulo 2^64). Derived draws:
//  - uniform(): the top 53 bits of a draw times 2^-53, in [0, 1);
//  - below(n): draws r until r < 2^64 - (2^64 mod n), returns r mod n
//    (every value in [0, n) equally likely);
//  - normal(): Marsaglia's polar method: u = 2 uniform() - 1, v likewise,
//    redrawn until 0 < s = u^2 + v^2 < 1; gives u f and, on the next call,
//    v f with f = sqrt(-2 log(s) / s), log being portableLog.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next();
  double uniform();
  std::uint64_t below(std::uint64_t n);
  double normal();

 private:
  std::uint64_t state_;
  double spare_ = 0;
  bool hasSpare_ = false;
};

// The independent stream of one use of a seed: seeded with the k-th output
// (k >= 1) of SplitMix64 started at `seed`.
Random substream(std::uint64_t seed, int k);

// Natural logarithm of a finite x > 0 by exact scaling and +, -, *, / (no
// platform math library), within a few units in the last place: x = m 2^e with m in
// [sqrt(1/2), sqrt(2)), log m = 2 atanh(z), z = (m - 1) / (m + 1), summed to z^23.
double portableLog(double x);

}  // namespace icp
