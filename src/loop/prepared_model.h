// A model made ready for many registrations (icpbench::Target): its records
// in the working frame, its nanoflann tree, and its plane-to-plane
// covariances, computed once per neighbour count on first need. Read-only
// after construction but for that cache, which a lock guards, so registrations
// in several threads may share one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "loop/flann_matcher.h"
#include "steps/methods.h"

namespace icp {

class PreparedModel {
 public:
  // records: six numbers per model point (x y z nx ny nz) in the input frame.
  // `covariances`: one per point, used for every neighbour count, or empty
  // (computed from the points when needed).
  PreparedModel(const std::vector<double>& records, bool hasNormals,
                std::vector<Matrix3d> covariances);

  int size() const { return index_->size(); }
  bool hasNormals() const { return hasNormals_; }
  bool hasGivenCovariances() const { return given_ != nullptr; }
  // The records with the points in the working frame (input minus origin()).
  const std::vector<double>& records() const { return records_; }
  // The working frame's origin, as workingFrameOrigin() of the input records.
  const Vector3d& origin() const { return origin_; }
  const std::shared_ptr<const FlannIndex>& index() const { return index_; }
  // The covariances of the points from their `neighbours` nearest (the
  // given ones when there are some); computed by the first caller.
  std::shared_ptr<const std::vector<Matrix3d>> covariances(int neighbours) const;

 private:
  std::vector<double> records_;
  Vector3d origin_;
  bool hasNormals_;
  std::shared_ptr<const FlannIndex> index_;
  std::shared_ptr<const std::vector<Matrix3d>> given_;
  mutable std::mutex mutex_;
  mutable std::map<int, std::shared_ptr<const std::vector<Matrix3d>>> computed_;
};

}  // namespace icp
