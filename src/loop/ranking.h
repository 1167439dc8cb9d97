// Counts from fractions and the k smallest of a list: the rules shared by
// the corruptions of the moving cloud and the rejection of pairs.
#pragma once

#include <cstddef>
#include <vector>

namespace icp {

// floor(fraction * n + 0.5) in double arithmetic: n times fraction, halves rounded up.
std::size_t roundedCount(double fraction, std::size_t n);

// The k smallest of `values` (1 <= k <= size), equal values ranked by
// position: those below `value`, and the first `ties` of those equal to it.
struct SmallestCut {
  double value = 0;
  std::size_t ties = 0;
  // Whether v, the next value in position order, is among the k smallest.
  bool admits(double v) {
    if (v < value) return true;
    if (v == value && ties > 0) {
      --ties;
      return true;
    }
    return false;
  }
};
// Expected O(size); `scratch` is working space kept between calls.
SmallestCut smallestCut(const std::vector<double>& values, std::size_t k,
                        std::vector<double>& scratch);

}  // namespace icp
