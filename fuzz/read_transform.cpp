// The transform reader on arbitrary bytes: six finite numbers, and the
// misalignment built from them is a rotation.
#include <Eigen/LU>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "program/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  const std::array<double, 6> a = icp::readTransform(in);
  for (double v : a)
    if (!std::isfinite(v)) std::abort();
  const icp::Matrix3d R = icp::misalignmentRotation(a[0], a[1], a[2]);
  if (!R.allFinite() || !(R.transpose() * R).isIdentity(1e-9) ||
      std::fabs(R.determinant() - 1) > 1e-9)
    std::abort();
  return 0;
}
