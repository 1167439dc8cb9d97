// Exact nearest-neighbour matching of the moving cloud against the model
// points, on an ANN kd-tree (bucket size 1, suggested split rule).
//
// Copies of one point (scanners write "no return" placeholders such as
// 0 0 0 0 0 0 by the thousand) enter the tree once: a search would otherwise
// enumerate the whole crowd, k copies costing k^2 per pass. Every copy is
// equally near to any query, so distances are unchanged; the index reported
// for a crowd is always its first occurrence in the records, whose normal the
// plane methods then use even where the copies carry different normals.
//
// A query equally far from a crowd of distinct points (the centre of a
// sphere) makes the tree visit nearly all of them, at many times the cost of
// a plain scan: a search that visits more than a share of the tree gives up
// and the points are scanned instead, in the tree's own distance sum, so
// the distances are the same bit for bit.
#pragma once

#include <ANN/ANN.h>

#include <mutex>
#include <vector>

#include "loop/matching.h"

namespace icp {

// ANN keeps the state of a search (its visit limit and count included), and
// the empty leaf its trees share, in globals: searches, building and the last
// tree's clean-up (annClose) take this lock, so registrations may run in
// several threads. Under it, every tree built and freed is counted, so that
// the last one's clean-up frees the shared state.
std::mutex& annLock();
void annTreeBuilt();
void annTreeFreed();

// One matcher may be used by one thread at a time; several matchers may
// search at once (ANN's global state is guarded inside).
class Matcher : public NearestMatcher {
 public:
  // Builds the tree over the first three numbers of each six-number record.
  Matcher(const std::vector<double>& records, int n);
  ~Matcher() override;
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  int size() const override { return n_; }
  // Model points in the tree: the distinct ones.
  int distinctSize() const { return distinct_; }
  const double* point(int i) const override { return points_[i]; }

  // Exact nearest model point of p: its index (a first occurrence) and
  // squared distance.
  void nearest(const double* p, int& index, double& squaredDistance);

  // Nearest model point of every column of W, stored in column order. Exact:
  // a column still closer to its previous match than half the distance from
  // that match to any other distinct model point keeps it without a search;
  // when the previous match is merely close, its distance bounds a
  // fixed-radius search, which visits far fewer nodes than a plain query.
  // When W has one column per model point (the moving copy of the model),
  // columns are visited in a spatially coherent order for cache locality.
  // If two distinct model points are exactly equally near, either may be
  // reported.
  void matchAll(const PointMatrix& W, std::vector<int>& index,
                std::vector<double>& squaredDistance) override;

  // The next matchAll searches without bounds, as on a first pass.
  void forgetMatches() override { haveMatches_ = false; }

  // What the searches have done so far: plain queries, fixed-radius
  // searches, and the model points those found inside their balls (each
  // enumerated one by one); the searches (of plain queries and of the
  // neighbours of model points) that gave up and scanned the model instead.
  struct SearchCounts {
    long long plain = 0, bounded = 0, ballPoints = 0, scans = 0;
  };
  const SearchCounts& searchCounts() const { return counts_; }

 private:
  // nearest() with ANN's lock held.
  void nearestLocked(const double* p, int& index, double& squaredDistance);
  // Squared distance from model point i to the nearest other distinct
  // model point, found on first use.
  double isolation2(int i);
  // The k (1 or 2) nearest tree points of p in the tree's order of
  // distances: the tree's search while it visits at most budget_ points,
  // else a scan of them all.
  void searchTree(const double* p, int k, int* tree, double* squaredDistance);
  void scanTree(const double* p, int k, int* tree, double* squaredDistance);
  // The first occurrence of tree point t (ANN_NULL_IDX stays).
  int pointOf(int t) const { return t < 0 || treeToPoint_.empty() ? t : treeToPoint_[t]; }

  int n_;
  int distinct_ = 0;
  ANNpointArray points_;
  // Only when there are copies: the tree's points and their indices here.
  std::vector<ANNpoint> distinctPoints_;
  std::vector<int> treeToPoint_;
  ANNkd_tree* tree_ = nullptr;
  int budget_ = 0;
  std::vector<double> scanPoints_;  // the tree's points, x y z each, made on first scan
  ANNpoint query_ = nullptr;
  std::vector<int> visitOrder_;     // model points along a space-filling curve
  std::vector<double> isolation2_;  // NaN until known
  double boundedRadius2_ = 0;       // use the bounded search below this squared radius
  bool haveMatches_ = false;
  int matchedColumns_ = 0;
  SearchCounts counts_;
};

}  // namespace icp
