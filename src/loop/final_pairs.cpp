#include "loop/final_pairs.h"

#include <cmath>

namespace icp {

FinalPairs finalPairs(const Registration& registration, double maxDistance,
                      std::vector<icpbench::Correspondence>* correspondences) {
  const std::vector<int>& index = registration.matches();
  const std::vector<double>& squared = registration.squaredDistances();
  FinalPairs f;
  // G^T G of G = [-[q]x | I] needs only the sums of q and of q q^T.
  Vector3d s = Vector3d::Zero();
  Matrix3d S = Matrix3d::Zero();
  for (std::size_t j = 0; j < index.size(); ++j) {
    const double d = std::sqrt(squared[j]);
    if (!(d <= maxDistance) || index[j] < 0) continue;
    const Vector3d q = registration.modelPoint(index[j]);
    s += q;
    S += q * q.transpose();
    f.squaredSum += squared[j];
    ++f.count;
    if (correspondences) correspondences->push_back({static_cast<int>(j), index[j], d});
  }
  Matrix6d& H = f.information;
  // Rotation block: sum of |q|^2 I - q q^T, each diagonal entry from the other
  // two coordinates' squares (no cancellation far from the origin).
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k)
      H(i, k) = i == k ? S((i + 1) % 3, (i + 1) % 3) + S((i + 2) % 3, (i + 2) % 3) : -S(i, k);
  Matrix3d cross;
  cross << 0, -s.z(), s.y(), s.z(), 0, -s.x(), -s.y(), s.x(), 0;
  H.topRightCorner<3, 3>() = cross;  // sum of (-[q]x)^T = [s]x
  H.bottomLeftCorner<3, 3>() = cross.transpose();
  H.bottomRightCorner<3, 3>() = static_cast<double>(f.count) * Matrix3d::Identity();
  return f;
}

}  // namespace icp
