// Sensor poses as icpbench-scan reads them; also icpbench-prepare's
// viewpoints (--orient-toward). Apart from scan.cpp, which needs Embree.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <sstream>

#include "scan.h"

namespace icp::scan {

Matrix4d Pose::matrix() const {
  Matrix4d H = Matrix4d::Identity();
  H.topLeftCorner<3, 3>() = R;
  H.topRightCorner<3, 1>() = t;
  return H;
}

std::string rigidityProblem(const Matrix4d& H) {
  if (!H.allFinite()) return "not finite";
  if (H(3, 0) != 0 || H(3, 1) != 0 || H(3, 2) != 0 || H(3, 3) != 1)
    return "the last row is not 0 0 0 1";
  const Matrix3d R = H.topLeftCorner<3, 3>();
  const double det = R.determinant();
  const double off = (R.transpose() * R - Matrix3d::Identity()).cwiseAbs().maxCoeff();
  if (std::abs(det - 1) <= kRigidTolerance && off <= kRigidTolerance) return "";
  // snprintf truncates the message to fit the 160-byte buffer.
  char text[160];
  std::snprintf(text, sizeof text,
                "not rigid: det R = %.9g, largest |R^T R - I| entry %.3g (tolerance %g)", det, off,
                kRigidTolerance);
  return text;
}

bool readPoses(std::istream& in, std::vector<Pose>& poses, std::string& error) {
  // On failure, poses keeps those read before the error.
  poses.clear();
  std::vector<double> values;
  std::string line, word;
  long lineNumber = 0;
  auto finish = [&]() {
    Matrix4d H;
    // Values fill H row by row: k = 6 goes to H(1, 2).
    for (int k = 0; k < 16; ++k) H(k / 4, k % 4) = values[k];
    values.clear();
    if (const std::string why = rigidityProblem(H); !why.empty()) {
      // Poses are counted from 1 in the message, and lineNumber is the line holding the 16th
      // value.
      error = "pose " + std::to_string(poses.size() + 1) + " (ending on line " +
              std::to_string(lineNumber) + "): " + why;
      return false;
    }
    Pose p;
    p.R = H.topLeftCorner<3, 3>();
    p.t = H.topRightCorner<3, 1>();
    poses.push_back(p);
    return true;
  };
  while (std::getline(in, line)) {
    ++lineNumber;
    // '#' starts a comment running to the end of the line; a pose's 16 numbers may be spread over
    // any number of lines.
    std::istringstream words(line.substr(0, line.find('#')));
    while (words >> word) {
      char* end = nullptr;
      const double v = std::strtod(word.c_str(), &end);
      // The whole word must be a number: "1.5x" stops strtod before its end and is refused.
      if (end == word.c_str() || *end != '\0') {
        error = "line " + std::to_string(lineNumber) + ": '" + word.substr(0, 24) +
                "' is not a number";
        return false;
      }
      values.push_back(v);
      // A pose is finished as soon as its 16th value arrives, so values never holds more than 16.
      if (values.size() == 16 && !finish()) return false;
    }
  }
  if (!values.empty()) {
    error = "pose " + std::to_string(poses.size() + 1) + " has " + std::to_string(values.size()) +
            " of its 16 numbers";
    return false;
  }
  // A file with only comments or blank lines is refused.
  if (poses.empty()) {
    error = "no pose in the file (a pose is 16 numbers, a 4x4 matrix row by row)";
    return false;
  }
  return true;
}

}  // namespace icp::scan
