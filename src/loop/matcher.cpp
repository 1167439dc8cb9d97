#include "loop/matcher.h"

#include <ANN/ANNx.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>

#include "loop/morton.h"

namespace icp {

namespace {

int liveTrees = 0;  // under annLock

// A search gives up after visiting this share of the tree (a visit costs
// tens of times a point of a scan, so the two together stay within about
// twice a scan), but never before this many points: ordinary queries visit
// a few dozen.
constexpr int kBudgetShare = 64;
constexpr int kMinimumBudget = 2048;

}  // namespace

std::mutex& annLock() {
  static std::mutex lock;
  return lock;
}

void annTreeBuilt() { ++liveTrees; }

void annTreeFreed() {
  if (--liveTrees == 0) annClose();
}

Matcher::Matcher(const std::vector<double>& records, int n) : n_(n), points_(annAllocPts(n, 3)) {
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) points_[i][k] = records[6 * static_cast<std::size_t>(i) + k];
  query_ = annAllocPt(3, 0.0);
  isolation2_.assign(n, std::nan(""));

  // Moving point j starts as a rigid copy of model point j, so ordering the
  // columns by the Morton code of their model point keeps consecutive
  // queries near each other in every pass.
  visitOrder_ = mortonOrder(n, [&](int i) { return static_cast<const double*>(points_[i]); });

  // The tree holds each distinct point once, in record order: a crowd of
  // copies would otherwise be enumerated by every search that reaches it.
  std::vector<bool> isCopy(n, false);
  int copies = 0;
  for (int k = 1; k < n; ++k) {
    const int a = visitOrder_[k - 1], b = visitOrder_[k];
    if (sameCoordinates(points_[a], points_[b])) {
      isCopy[b] = true;
      ++copies;
    }
  }
  ANNpointArray treePoints = points_;
  if (copies > 0) {
    for (int i = 0; i < n; ++i)
      if (!isCopy[i]) {
        treeToPoint_.push_back(i);
        distinctPoints_.push_back(points_[i]);
      }
    treePoints = distinctPoints_.data();
  }
  distinct_ = n - copies;
  const std::lock_guard<std::mutex> lock(annLock());
  tree_ = new ANNkd_tree(treePoints, distinct_, 3, 1, ANN_KD_SUGGEST);
  annTreeBuilt();
  budget_ = std::max(kMinimumBudget, distinct_ / kBudgetShare);

  // A fixed-radius search visits every node the ball touches, so it only
  // pays while the ball holds a few points: compare against the typical
  // squared spacing of the model (median over a sample).
  std::vector<double> spacing;
  const int stride = std::max(1, distinct_ / 256);
  for (int t = 0; t < distinct_ && distinct_ > 1; t += stride) {
    int idx[2];
    double d2[2];
    searchTree(treePoints[t], 2, idx, d2);
    spacing.push_back(d2[1]);
  }
  if (!spacing.empty()) {
    std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
    boundedRadius2_ = 4 * spacing[spacing.size() / 2];
  }
}

double Matcher::isolation2(int i) {
  double& s2 = isolation2_[i];
  if (std::isnan(s2)) {
    int idx[2];
    double d2[2];
    if (distinct_ < 2) return s2 = HUGE_VAL;
    searchTree(points_[i], 2, idx, d2);
    s2 = d2[1];
  }
  return s2;
}

void Matcher::searchTree(const double* p, int k, int* tree, double* squaredDistance) {
  query_[0] = p[0];
  query_[1] = p[1];
  query_[2] = p[2];
  // The library counts the points a search visits, and stops one that has
  // passed its limit; the limit is set for this search only, as the
  // fixed-radius searches must run to the end.
  annMaxPtsVisit(budget_);
  tree_->annkSearch(query_, k, tree, squaredDistance, 0.0);
  const bool stopped = ANNptsVisited >= budget_;  // may have been stopped
  annMaxPtsVisit(0);
  if (stopped) scanTree(p, k, tree, squaredDistance);
}

void Matcher::scanTree(const double* p, int k, int* tree, double* squaredDistance) {
  ++counts_.scans;
  if (scanPoints_.empty()) {
    scanPoints_.resize(3 * static_cast<std::size_t>(distinct_));
    for (int t = 0; t < distinct_; ++t)
      std::memcpy(&scanPoints_[3 * static_cast<std::size_t>(t)], points_[pointOf(t)],
                  3 * sizeof(double));
  }
  // The library's sum, in its order; the first of equal distances is kept.
  const double x = p[0], y = p[1], z = p[2];
  const double* q = scanPoints_.data();
  double best[2] = {HUGE_VAL, HUGE_VAL};
  int at[2] = {ANN_NULL_IDX, ANN_NULL_IDX};
  for (int t = 0; t < distinct_; ++t, q += 3) {
    const double d2 = (x - q[0]) * (x - q[0]) + (y - q[1]) * (y - q[1]) + (z - q[2]) * (z - q[2]);
    if (d2 < best[1]) {
      if (d2 < best[0]) {
        best[1] = best[0];
        at[1] = at[0];
        best[0] = d2;
        at[0] = t;
      } else {
        best[1] = d2;
        at[1] = t;
      }
    }
  }
  for (int i = 0; i < k; ++i) {
    tree[i] = at[i];
    squaredDistance[i] = best[i];
  }
}

Matcher::~Matcher() {
  const std::lock_guard<std::mutex> lock(annLock());
  delete tree_;
  annDeallocPt(query_);
  annDeallocPts(points_);
  annTreeFreed();
}

void Matcher::nearest(const double* p, int& index, double& squaredDistance) {
  const std::lock_guard<std::mutex> lock(annLock());
  nearestLocked(p, index, squaredDistance);
}

void Matcher::nearestLocked(const double* p, int& index, double& squaredDistance) {
  searchTree(p, 1, &index, &squaredDistance);
  index = pointOf(index);
  ++counts_.plain;
}

void Matcher::matchAll(const PointMatrix& W, std::vector<int>& index,
                       std::vector<double>& squaredDistance) {
  const int cols = static_cast<int>(W.cols());
  const std::lock_guard<std::mutex> lock(annLock());  // one pass at a time: cheaper than per query
  index.resize(cols, ANN_NULL_IDX);
  squaredDistance.resize(cols);
  // Earlier matches bound the search only for the cloud they were made for.
  const bool bounded = haveMatches_ && cols == matchedColumns_;
  const auto match = [&](int j) {
    const double* p = W.col(j).data();
    if (bounded && index[j] >= 0) {
      const int old = index[j];
      const double* m = points_[old];
      // Summed in the library's order, so the distance is bit-identical to its own.
      const double r2 = (p[0] - m[0]) * (p[0] - m[0]) + (p[1] - m[1]) * (p[1] - m[1]) +
                        (p[2] - m[2]) * (p[2] - m[2]);
      // Closer to the old match than half its distance to any other distinct
      // model point: by the triangle inequality only its copies are as near.
      if (4 * r2 * (1 + 1e-9) < isolation2(old)) {
        squaredDistance[j] = r2;
        return;
      }
      if (r2 <= boundedRadius2_) {
        query_[0] = p[0];
        query_[1] = p[1];
        query_[2] = p[2];
        // The old match lies inside the ball, so the nearest point does too;
        // the margin covers rounding in the library's own distance sum.
        int found = ANN_NULL_IDX;
        double d2 = 0;
        counts_.ballPoints +=
            tree_->annkFRSearch(query_, r2 * (1 + 1e-12) + 1e-300, 1, &found, &d2, 0.0);
        ++counts_.bounded;
        if (found != ANN_NULL_IDX) {
          index[j] = pointOf(found);
          squaredDistance[j] = d2;
          return;
        }
      }
    }
    nearestLocked(p, index[j], squaredDistance[j]);
  };
  // Copies of a model point are visited one after another and move as one:
  // a column equal to the one before has its answer (the same query gives
  // the same exact distance).
  int previous = -1;
  const auto visit = [&](int j) {
    if (previous >= 0 && index[previous] >= 0 && W.col(j) == W.col(previous)) {
      index[j] = index[previous];
      squaredDistance[j] = squaredDistance[previous];
    } else {
      match(j);
    }
    previous = j;
  };
  if (cols == n_) {
    for (const int j : visitOrder_) visit(j);
  } else {
    for (int j = 0; j < cols; ++j) visit(j);
  }
  haveMatches_ = true;
  matchedColumns_ = cols;
}

}  // namespace icp
