/*
 * Turns fractions into counts and finds the k-th smallest value and how many of its equals fall
 * among the k smallest.
 */
#include "loop/ranking.h"

#include <algorithm>
#include <cmath>

namespace icp {

std::size_t roundedCount(double fraction, std::size_t n) {
  return static_cast<std::size_t>(std::floor(fraction * static_cast<double>(n) + 0.5));
}

SmallestCut smallestCut(const std::vector<double>& values, std::size_t k,
                        std::vector<double>& scratch) {
  scratch.assign(values.begin(), values.end());
  std::nth_element(scratch.begin(), scratch.begin() + (k - 1), scratch.end());
  SmallestCut cut;
  cut.value = scratch[k - 1];
  std::size_t below = 0;
  for (double v : values) below += v < cut.value;
  // Example: values 1 2 2 2, k 3: value 2, one value below, so ties 2 of the three 2s.
  cut.ties = k - below;
  return cut;
}

}  // namespace icp
