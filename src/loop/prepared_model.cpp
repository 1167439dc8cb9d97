#include "loop/prepared_model.h"

#include "loop/covariances.h"
#include "loop/registration.h"

namespace icp {

PreparedModel::PreparedModel(const std::vector<double>& records, bool hasNormals,
                             std::vector<Matrix3d> covariances)
    : records_(records), origin_(workingFrameOrigin(records)), hasNormals_(hasNormals) {
  // Shifted exactly as a Registration shifts its own copy, so that the tree
  // and every distance are the same bits as without a target.
  if (origin_ != Vector3d::Zero())
    for (std::size_t i = 0; i + 6 <= records_.size(); i += 6)
      for (int k = 0; k < 3; ++k) records_[i + k] -= origin_[k];
  index_ = std::make_shared<const FlannIndex>(records_, static_cast<int>(records_.size() / 6));
  if (!covariances.empty())
    given_ = std::make_shared<const std::vector<Matrix3d>>(std::move(covariances));
}

std::shared_ptr<const std::vector<Matrix3d>> PreparedModel::covariances(int neighbours) const {
  if (given_) return given_;
  // One lock for the whole computation: a second thread asking for the same
  // count waits for the first one's result instead of computing it again.
  const std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = computed_[neighbours];
  if (!slot)
    slot = std::make_shared<const std::vector<Matrix3d>>(
        neighbourhoodCovariances(modelPoints(records_), neighbours));
  return slot;
}

}  // namespace icp
