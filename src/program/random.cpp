#include "program/random.h"

#include <cmath>

namespace icp {

std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }

std::uint64_t Random::below(std::uint64_t n) {
  // 2^64 mod n, in 64-bit arithmetic; draws at or above the largest
  // multiple of n below 2^64 would favour the small values.
  const std::uint64_t excess = (0 - n) % n;
  std::uint64_t r;
  do r = next();
  while (r > ~std::uint64_t(0) - excess);
  return r % n;
}

double Random::normal() {
  if (hasSpare_) {
    hasSpare_ = false;
    return spare_;
  }
  double u, v, s;
  do {
    u = 2 * uniform() - 1;  // exact: multiples of 2^-52 in [-1, 1)
    v = 2 * uniform() - 1;
    s = u * u + v * v;
  } while (s >= 1 || s == 0);
  const double f = std::sqrt(-2 * portableLog(s) / s);  // sqrt is correctly rounded everywhere
  spare_ = v * f;
  hasSpare_ = true;
  return u * f;
}

Random substream(std::uint64_t seed, int k) {
  Random root(seed);
  std::uint64_t s = 0;
  for (int i = 0; i < k; ++i) s = root.next();
  return Random(s);
}

double portableLog(double x) {
  int e = 0;
  double m = std::frexp(x, &e);  // exact: m in [0.5, 1)
  if (m < 0.70710678118654752440) {
    m *= 2;
    --e;
  }
  const double z = (m - 1) / (m + 1);  // |z| <= 0.1716
  const double z2 = z * z;
  double p = 1.0 / 23;
  for (int k = 21; k >= 1; k -= 2) p = 1.0 / k + z2 * p;
  // ln 2 split so that e * kLn2Hi is exact for every exponent of a double.
  constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
  return e * kLn2Hi + (e * kLn2Lo + 2 * z * p);
}

}  // namespace icp
