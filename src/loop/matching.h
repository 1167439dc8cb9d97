// What the registration loop needs of an exact nearest-neighbour matcher,
// and the choice between the two it has.
#pragma once

#include <memory>
#include <vector>

#include "icpbench/align.h"
#include "steps/methods.h"

namespace icp {

using icpbench::MatcherKind;

// Which matcher, and on how many threads it searches (nanoflann only: ANN
// keeps its search state in globals and searches one query at a time).
struct MatchSettings {
  MatcherKind kind = MatcherKind::Ann;
  int threads = 1;
};

// Exact nearest model point of every moving point. Both matchers compute a
// squared distance the same way, ((dx^2 + dy^2) + dz^2) without fused
// multiply-adds, so their distances are equal bit for bit; copies of a model
// point are reported by their first occurrence. Between two model points
// exactly equally near, either may be reported.
class NearestMatcher {
 public:
  virtual ~NearestMatcher() = default;
  // Model points.
  virtual int size() const = 0;
  virtual const double* point(int i) const = 0;
  // The nearest model point of every column of W (its index and squared
  // distance), stored in column order; index -1 for a column with no
  // nearest point (a non-finite coordinate).
  virtual void matchAll(const PointMatrix& W, std::vector<int>& index,
                        std::vector<double>& squaredDistance) = 0;
  // The next matchAll searches without using the previous matches.
  virtual void forgetMatches() = 0;
};

// A matcher over the first three numbers of each six-number record.
std::unique_ptr<NearestMatcher> makeMatcher(const std::vector<double>& records, int n,
                                            const MatchSettings& settings);

}  // namespace icp
