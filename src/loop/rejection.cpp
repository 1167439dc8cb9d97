#include "loop/rejection.h"

#include <algorithm>

#include "loop/ranking.h"

namespace icp {

void selectPairs(const PairRejection& rejection, const std::vector<double>& squaredDistance,
                 std::vector<int>& selected, std::vector<double>& scratch) {
  const std::size_t n = squaredDistance.size();
  selected.clear();
  SmallestCut cut{HUGE_VAL, n};
  if (rejection.trim < 1 && n > 0)
    cut = smallestCut(squaredDistance, std::max<std::size_t>(1, roundedCount(rejection.trim, n)),
                      scratch);
  // Pairs of equal distance pass or fail the distance test together, so the
  // ties it skips are never needed.
  for (std::size_t j = 0; j < n; ++j) {
    const double d2 = squaredDistance[j];
    if (std::sqrt(d2) <= rejection.maxDistance && cut.admits(d2))
      selected.push_back(static_cast<int>(j));
  }
}

}  // namespace icp
