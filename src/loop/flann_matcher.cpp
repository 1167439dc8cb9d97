#include "loop/flann_matcher.h"

#include <nanoflann.hpp>

#include <cmath>
#include <cstdint>
#include <utility>

#include "loop/morton.h"

namespace icp {

namespace {

// Flat leaves: a leaf of ten points is scanned in one sweep of the cache,
// where deeper trees pay a node per point.
constexpr int kLeafSize = 10;

// Moving points are matched in blocks of this many along the curve, the same
// blocks for any number of threads, so the matches never depend on it.
constexpr int kBlock = 256;

// The pruning test compares a cell's distance, summed in another order, with
// the best distance so far: slightly relaxed, it never prunes a cell holding
// a point that is nearer by a rounding error.
constexpr float kPruneSlack = -1e-6f;

// ANN's sum, ((dx^2 + dy^2) + dz^2), as the tree's distance adaptor sums it.
double squaredDistance(const double* q, const double* p) {
  double d2 = 0;
  for (int k = 0; k < 3; ++k) {
    const double d = q[k] - p[k];
    d2 += d * d;
  }
  return d2;
}

// The tree's view of the points.
struct TreeCloud {
  const std::vector<double>* xyz;
  std::size_t kdtree_get_point_count() const { return xyz->size() / 3; }
  double kdtree_get_pt(std::uint32_t i, std::size_t k) const { return (*xyz)[3 * std::size_t{i} + k]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

// The nearest point so far; the first of equal distances stays.
struct Nearest {
  double d2;
  std::uint32_t index;
  bool full() const { return true; }
  double worstDist() const { return d2; }
  bool addPoint(double dist, std::uint32_t i) {
    if (dist < d2) {
      d2 = dist;
      index = i;
    }
    return true;
  }
};

constexpr std::uint32_t kNone = 0xffffffffu;

}  // namespace

struct FlannIndex::Tree {
  using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, TreeCloud>,
                                                    TreeCloud, 3, std::uint32_t>;
  TreeCloud cloud;
  Index index;
  explicit Tree(const std::vector<double>& xyz)
      : cloud{&xyz}, index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize)) {}
};

FlannIndex::FlannIndex(const std::vector<double>& records, int n)
    : n_(n), points_(3 * static_cast<std::size_t>(n)) {
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k)
      points_[3 * static_cast<std::size_t>(i) + k] = records[6 * static_cast<std::size_t>(i) + k];
  // The tree holds each distinct point once, in the order of the curve (so
  // that a leaf's points lie side by side in memory); copies come right
  // after their first occurrence in that order.
  const std::vector<int> order = mortonOrder(n, [&](int i) { return point(i); });
  treePoints_.reserve(points_.size());
  for (int k = 0; k < n; ++k) {
    const int i = order[k];
    if (k > 0 && sameCoordinates(point(order[k - 1]), point(i))) continue;
    treeToPoint_.push_back(i);
    treePoints_.insert(treePoints_.end(), point(i), point(i) + 3);
  }
  tree_ = std::make_unique<Tree>(treePoints_);
}

FlannIndex::~FlannIndex() = default;

FlannMatcher::FlannMatcher(const std::vector<double>& records, int n, const Options& options)
    : FlannMatcher(std::make_shared<const FlannIndex>(records, n), options) {}

FlannMatcher::FlannMatcher(std::shared_ptr<const FlannIndex> index, const Options& options)
    : options_(options), index_(std::move(index)) {
  if (options_.threads < 1) options_.threads = 1;
}

FlannMatcher::~FlannMatcher() = default;

void FlannIndex::search(const double* p, int start, double bound2, int& tree, double& d2) const {
  Nearest best{HUGE_VAL, kNone};
  // A bound that is not a number (p is not finite) bounds nothing.
  if (start >= 0 && bound2 < HUGE_VAL) best = {bound2, static_cast<std::uint32_t>(start)};
  // Nothing is nearer than distance 0.
  if (!(best.d2 == 0)) tree_->index.findNeighbors(best, p, nanoflann::SearchParams(32, kPruneSlack));
  tree = best.index == kNone ? -1 : static_cast<int>(best.index);
  d2 = best.d2;
}

void FlannMatcher::nearest(const double* p, int& index, double& squaredDistance) const {
  int tree = -1;
  index_->search(p, -1, 0, tree, squaredDistance);
  index = tree < 0 ? -1 : index_->pointOf(tree);
}

void FlannMatcher::matchRange(const PointMatrix& W, int begin, int end, double* d2) {
  const bool warm = !previous_.empty();
  int before = -1;  // the column visited before, in this block
  for (int k = begin; k < end; ++k) {
    const int j = order_[k];
    const double* p = W.col(j).data();
    // Copies of a moving point (visited one after the other) move as one:
    // the same query has the same answer.
    if (before >= 0 && treeIndex_[before] >= 0 && W.col(j) == W.col(before)) {
      treeIndex_[j] = treeIndex_[before];
      d2[j] = d2[before];
    } else if (warm && previous_[j] >= 0) {
      const int start = previous_[j];
      index_->search(p, start, squaredDistance(p, index_->treePoint(start)), treeIndex_[j], d2[j]);
    } else {
      index_->search(p, -1, 0, treeIndex_[j], d2[j]);
    }
    before = j;
  }
}

void FlannMatcher::matchAll(const PointMatrix& W, std::vector<int>& index,
                            std::vector<double>& squaredDistance) {
  const int cols = static_cast<int>(W.cols());
  index.resize(cols);
  squaredDistance.resize(cols);
  // The curve of the cloud as first seen; a cloud of another size gets its own.
  if (static_cast<int>(order_.size()) != cols) {
    previous_.clear();
    if (options_.spatialOrder) {
      order_ = mortonOrder(cols, [&](int j) { return W.col(j).data(); });
    } else {
      order_.resize(cols);
      for (int j = 0; j < cols; ++j) order_[j] = j;
    }
  }
  treeIndex_.assign(cols, -1);
  double* d2 = squaredDistance.data();
  const int blocks = (cols + kBlock - 1) / kBlock;
#pragma omp parallel for schedule(static) num_threads(options_.threads) if (options_.threads > 1)
  for (int b = 0; b < blocks; ++b) matchRange(W, b * kBlock, std::min(cols, (b + 1) * kBlock), d2);
  for (int j = 0; j < cols; ++j) index[j] = treeIndex_[j] < 0 ? -1 : index_->pointOf(treeIndex_[j]);
  if (options_.warmStart) previous_.swap(treeIndex_);
}

}  // namespace icp
