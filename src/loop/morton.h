// Points in the order of a Morton (Z-order) curve over their bounding box:
// consecutive points of the order lie near each other, so searches made in
// that order find the kd-tree's nodes still in the cache.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include <Eigen/Core>

namespace icp {

namespace morton {

// Interleaves the low 21 bits of x with two zero bits between each.
inline std::uint64_t spreadBits(std::uint64_t x) {
  x &= 0x1fffff;
  x = (x | x << 32) & 0x1f00000000ffffULL;
  x = (x | x << 16) & 0x1f0000ff0000ffULL;
  x = (x | x << 8) & 0x100f00f00f00f00fULL;
  x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
  x = (x | x << 2) & 0x1249249249249249ULL;
  return x;
}

// Equal coordinates give equal bits (-0 is taken as 0), and the bits order
// every value, so sorting by them is well defined.
inline std::uint64_t coordinateBits(double x) {
  x += 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// A cell number in [0, 2^21): NaN counts as 0.
inline std::uint64_t cell(double u) {
  return static_cast<std::uint64_t>(u >= 0 ? std::fmin(u, 2097151.0) : 0.0);
}

}  // namespace morton

// The same three coordinates (-0 equal to 0; a NaN equal to the same NaN).
inline bool sameCoordinates(const double* a, const double* b) {
  for (int k = 0; k < 3; ++k)
    if (morton::coordinateBits(a[k]) != morton::coordinateBits(b[k])) return false;
  return true;
}

// The indices 0..n-1 of the points point(i) (x y z each) along the curve.
// Equal points share a code; ties are broken by the coordinates and then by
// the index, so copies of a point end up side by side, the first one first.
template <typename PointAt>
std::vector<int> mortonOrder(int n, const PointAt& point) {
  using Vector3d = Eigen::Vector3d;
  Vector3d lo = Vector3d::Constant(HUGE_VAL), hi = -lo;
  for (int i = 0; i < n; ++i) {
    const Eigen::Map<const Vector3d> p(point(i));
    if (!p.allFinite()) continue;
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  const Vector3d scale = (hi - lo).cwiseMax(1e-300).cwiseInverse() * 2097151.0;
  std::vector<std::uint64_t> code(n);
  for (int i = 0; i < n; ++i) {
    const Vector3d u = (Eigen::Map<const Vector3d>(point(i)) - lo).cwiseProduct(scale);
    code[i] = morton::spreadBits(morton::cell(u[0])) | morton::spreadBits(morton::cell(u[1])) << 1 |
              morton::spreadBits(morton::cell(u[2])) << 2;
  }
  const auto coordinates = [&](int i) {
    const double* p = point(i);
    return std::array<std::uint64_t, 3>{morton::coordinateBits(p[0]), morton::coordinateBits(p[1]),
                                        morton::coordinateBits(p[2])};
  };
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return code[a] != code[b] ? code[a] < code[b] : coordinates(a) < coordinates(b);
  });
  return order;
}

}  // namespace icp
