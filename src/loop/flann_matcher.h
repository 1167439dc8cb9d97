// Exact nearest-neighbour matching on a nanoflann kd-tree (flat leaves of
// ten points), with no state shared between matchers, so several may search
// at once, and each pass may be split over threads.
//
// A pass visits the moving points along their own Morton curve, computed on
// the first pass (a rigid motion keeps neighbours neighbours), and seeds each
// search with the distance to the point's previous match: that model point
// lies within it, so the nearest one does too, and the tree prunes every
// cell farther away from the start. Results are written in column order.
//
// Copies of one model point enter the tree once and are reported by their
// first occurrence (as the ANN matcher does); distances are summed in ANN's
// order, so the two matchers' distances are equal bit for bit.
//
// The tree itself (FlannIndex) is read-only once built: several matchers,
// in several threads, may share one (icpbench::Target does).
#pragma once

#include <memory>
#include <vector>

#include "loop/matching.h"

namespace icp {

// The model points and their tree: built once, then only read.
class FlannIndex {
 public:
  // Builds the tree over the first three numbers of each six-number record.
  FlannIndex(const std::vector<double>& records, int n);
  ~FlannIndex();
  FlannIndex(const FlannIndex&) = delete;
  FlannIndex& operator=(const FlannIndex&) = delete;

  int size() const { return n_; }
  // Model points in the tree: the distinct ones.
  int distinctSize() const { return static_cast<int>(treeToPoint_.size()); }
  const double* point(int i) const { return &points_[3 * static_cast<std::size_t>(i)]; }
  const double* treePoint(int t) const { return &treePoints_[3 * static_cast<std::size_t>(t)]; }
  int pointOf(int t) const { return treeToPoint_[t]; }
  // Nearest tree point of p, starting from tree point `start` at squared
  // distance `bound2` (start -1: no bound); tree -1 when p is not finite.
  void search(const double* p, int start, double bound2, int& tree, double& d2) const;

 private:
  struct Tree;
  int n_;
  std::vector<double> points_;      // model points, x y z each, in record order
  std::vector<double> treePoints_;  // the distinct ones along their Morton curve
  std::vector<int> treeToPoint_;    // their first occurrences
  std::unique_ptr<Tree> tree_;
};

class FlannMatcher : public NearestMatcher {
 public:
  struct Options {
    int threads = 1;           // >= 1; the matches are the same for any number
    bool spatialOrder = true;  // visit the moving points along their Morton curve
    bool warmStart = true;     // bound each search by the previous match
  };

  // Builds the tree over the first three numbers of each six-number record.
  FlannMatcher(const std::vector<double>& records, int n, const Options& options);
  explicit FlannMatcher(const std::vector<double>& records, int n)
      : FlannMatcher(records, n, Options()) {}
  // Searches a tree built before, which it shares.
  FlannMatcher(std::shared_ptr<const FlannIndex> index, const Options& options);
  ~FlannMatcher() override;
  FlannMatcher(const FlannMatcher&) = delete;
  FlannMatcher& operator=(const FlannMatcher&) = delete;

  int size() const override { return index_->size(); }
  // Model points in the tree: the distinct ones.
  int distinctSize() const { return index_->distinctSize(); }
  const double* point(int i) const override { return index_->point(i); }

  // Exact nearest model point of p without a bound: its index (a first
  // occurrence; -1 when p is not finite) and squared distance.
  void nearest(const double* p, int& index, double& squaredDistance) const;

  void matchAll(const PointMatrix& W, std::vector<int>& index,
                std::vector<double>& squaredDistance) override;
  void forgetMatches() override { previous_.clear(); }

 private:
  // Matches the columns order_[begin..end) of W into treeIndex_ and d2.
  void matchRange(const PointMatrix& W, int begin, int end, double* d2);

  Options options_;
  std::shared_ptr<const FlannIndex> index_;
  std::vector<int> order_;          // the moving columns in visiting order
  std::vector<int> treeIndex_;      // each column's match, a tree point
  std::vector<int> previous_;       // the last pass's, or empty
};

}  // namespace icp
