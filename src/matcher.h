// Exact nearest-neighbour matching of the moving cloud against the model
// points, on an ANN kd-tree (bucket size 1, suggested split rule).
#pragma once

#include <ANN/ANN.h>

#include <vector>

#include "methods.h"

namespace icp {

class Matcher {
 public:
  // Builds the tree over the first three numbers of each six-number record.
  Matcher(const std::vector<double>& records, int n);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  int size() const { return n_; }
  const double* point(int i) const { return points_[i]; }

  // Exact nearest model point of p: its index and squared distance.
  void nearest(const double* p, int& index, double& squaredDistance);

  // Nearest model point of every column of W, stored in column order. Exact:
  // a column still closer to its previous match than half the distance from
  // that match to any other model point keeps it without a search; when the
  // previous match is merely close, its distance bounds a fixed-radius
  // search, which visits far fewer nodes than a plain query.
  // When W has one column per model point (the moving copy of the model),
  // columns are visited in a spatially coherent order for cache locality.
  // If two model points are exactly equally near, either may be reported.
  void matchAll(const PointMatrix& W, std::vector<int>& index, std::vector<double>& squaredDistance);

  // The next matchAll searches without bounds, as on a first pass.
  void forgetMatches() { haveMatches_ = false; }

 private:
  // Squared distance from model point i to the nearest other model point,
  // found on first use.
  double isolation2(int i);

  int n_;
  ANNpointArray points_;
  ANNkd_tree* tree_ = nullptr;
  ANNpoint query_ = nullptr;
  std::vector<int> visitOrder_;  // model points along a space-filling curve
  std::vector<double> isolation2_;  // NaN until known
  double boundedRadius2_ = 0;    // use the bounded search below this squared radius
  bool haveMatches_ = false;
  int matchedColumns_ = 0;
};

}  // namespace icp
