// A model prepared once for many registrations against it (odometry, many
// starts): its nanoflann kd-tree is built when the Target is made, its
// plane-to-plane covariances on the first registration that needs them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "icpbench/align.h"

namespace icp {
class PreparedModel;
}

namespace icpbench {

// Copies share one prepared model. A Target is read-only (its lazily
// computed covariances behind a lock): aligns in several threads may share
// one, and each gives what it gives alone.
class Target {
 public:
  // The model's points (3xN, N >= 1, finite) and optional normals (3xN,
  // finite); `covariances`, when given (one per point, finite), stand for
  // the plane-to-plane covariances of the model for any neighbour count.
  // Throws std::invalid_argument for anything else.
  explicit Target(const Cloud& model, std::vector<Eigen::Matrix3d> covariances = {});

  Eigen::Index size() const;
  bool hasNormals() const;
  bool hasCovariances() const;  // given ones
  const std::shared_ptr<const icp::PreparedModel>& prepared() const { return model_; }

 private:
  std::shared_ptr<const icp::PreparedModel> model_;
};

// align() on a prepared model: the same result, bit for bit, as align() on
// the cloud the Target was made from (with the nanoflann matcher or ANN's;
// ANN's tree is still built per call). Given covariances replace the
// model's computed ones. Throws as align() does.
Result align(const Target& model, const Cloud& moving, const Motion& initial, MethodId id,
             double param, const AlignOptions& options = AlignOptions(),
             const Observer& observer = Observer());
Result align(const Target& model, const Cloud& moving, const Motion& initial,
             const std::string& code, double param, const AlignOptions& options = AlignOptions(),
             const Observer& observer = Observer());

}  // namespace icpbench
