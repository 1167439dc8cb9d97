/*
 * Reads a rigid motion from text and measures an estimated motion against a true one.
 * readRigidMotion collects the numbers of each non-blank line with readRows, checks their shape
 * with matrixNumbers, and fills them row by row into an identity 4x4 before the rigidity check.
 * PoseErrors fixes the true points, their centroid and each point's inverse distance from it once
 * at construction, so that each call of operator() only composes the error motion and sums over
 * the points.
 */
#include "program/motion_file.h"

#include <Eigen/LU>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <sstream>

#include "icpbench/align.h"
#include "program/io.h"
#include "loop/registration.h"

namespace icp {

namespace {

// Up to 24 printable characters of a word, for a message.
std::string shown(const std::string& word) {
  std::string s;
  // substr copes with words shorter than 24; a non-printable byte shows as '?' so the message
  // stays readable.
  for (char c : word.substr(0, 24)) s += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return s;
}

// The numbers of the lines that hold any, with their line numbers.
struct Row {
  long line;
  std::vector<double> numbers;
};

bool readRows(std::istream& in, std::vector<Row>& rows, std::string& error) {
  long number = 0;
  std::string line, word;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    Row row{number, {}};
    while (words >> word) {
      const std::string where = "line " + std::to_string(number) + ": \"" + shown(word) + "\"";
      char* end = nullptr;
      const double v = std::strtod(word.c_str(), &end);
      // Trailing text after what strtod parsed makes *end non-zero. A finite value must also pass
      // isDecimalNumber, while "inf" or "nan" skip that test and reach the more specific message
      // below.
      if (*end != '\0' || (std::isfinite(v) && !isDecimalNumber(word))) {
        error = where + " is not a number";
        return false;
      }
      if (!std::isfinite(v)) {
        error = where + " is not a finite number";
        return false;
      }
      row.numbers.push_back(v);
      // Checked after each number, so reading stops at the 17th instead of collecting a long line.
      if (row.numbers.size() > 16) {
        error = "line " + std::to_string(number) + " holds more than 16 numbers: a motion is 16 (4x4) or 12 (3x4)";
        return false;
      }
    }
    if (row.numbers.empty()) continue;
    rows.push_back(std::move(row));
    // A fifth row stops the read at once; the rest of the stream stays unread.
    if (rows.size() > 4) {
      error = "line " + std::to_string(number) +
              " is a fifth line of numbers: a motion is 4 rows (4x4) or 3 (3x4), or one line";
      return false;
    }
  }
  // getline ending at end of file is normal; only bad() marks a failed read.
  if (in.bad()) {
    error = "reading failed";
    return false;
  }
  return true;
}

// The 12 or 16 numbers of the matrix, row by row.
bool matrixNumbers(const std::vector<Row>& rows, std::vector<double>& numbers, std::string& error) {
  if (rows.empty()) {
    error = "holds no numbers (a motion is a 4x4 or 3x4 matrix)";
    return false;
  }
  // A single line must hold the whole matrix, so one line of 4 numbers is an error here.
  if (rows.size() == 1) {
    numbers = rows[0].numbers;
    if (numbers.size() == 12 || numbers.size() == 16) return true;
    error = "line " + std::to_string(rows[0].line) + " holds " + std::to_string(numbers.size()) +
            " numbers: a motion on one line is 16 numbers (4x4) or 12 (3x4), row by row";
    return false;
  }
  for (const Row& row : rows)
    if (row.numbers.size() != 4) {
      error = "line " + std::to_string(row.line) + " holds " + std::to_string(row.numbers.size()) +
              " numbers: a row of the matrix holds 4";
      return false;
    }
  // Runs after the per-row check, so two rows of four reach this message.
  if (rows.size() != 3 && rows.size() != 4) {
    error = "holds " + std::to_string(rows.size()) +
            " rows of four numbers: a motion is 4 rows (4x4) or 3 (3x4)";
    return false;
  }
  numbers.clear();
  for (const Row& row : rows) numbers.insert(numbers.end(), row.numbers.begin(), row.numbers.end());
  return true;
}

}  // namespace

bool readRigidMotion(std::istream& in, icpbench::Motion& motion, std::string& error) {
  std::vector<Row> rows;
  std::vector<double> a;
  if (!readRows(in, rows, error) || !matrixNumbers(rows, a, error)) return false;
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // k / 4 is the row and k % 4 the column, e.g. k = 11 sets m(2, 3). With 12 numbers the last row
  // keeps the identity's 0 0 0 1.
  for (std::size_t k = 0; k < a.size(); ++k) m(static_cast<int>(k / 4), static_cast<int>(k % 4)) = a[k];
  error = icpbench::rigidityProblem(m);
  // An empty message from rigidityProblem means the matrix passed.
  if (!error.empty()) return false;
  motion = icpbench::Motion::fromMatrix(m);
  return true;
}

namespace {

icpbench::Motion inverse(const icpbench::Motion& m) {
  icpbench::Motion x;
  x.R = m.R.transpose();
  // The inverse of [R t] is [R^T, -R^T t].
  x.t = -(x.R * m.t);
  return x;
}

}  // namespace

PoseErrors::PoseErrors(const PointMatrix& points, const icpbench::Motion& init,
                       const icpbench::Motion& truth)
    : init_(init), truthInverse_(inverse(truth)), truePoints_(3, points.cols()) {
  const Eigen::Index n = points.cols();
  for (Eigen::Index j = 0; j < n; ++j) truePoints_.col(j) = truth(points.col(j));
  // With no points the centroid stays zero.
  if (n > 0) centroid_ = truePoints_.rowwise().mean();
  inverseSpread_.resize(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) {
    const double d = (truePoints_.col(j) - centroid_).norm();
    // A point at the centroid gets weight 0, which operator() skips; this avoids dividing by zero.
    inverseSpread_[static_cast<std::size_t>(j)] = d > 0 ? 1 / d : 0;
    // Records whether any point lies away from the centroid.
    spread_ = spread_ || d > 0;
  }
}

std::array<double, 3> PoseErrors::operator()(const TotalMotion& total) const {
  icpbench::Motion steps;
  steps.R = total.R;
  steps.t = total.t;
  // E maps T_truth p to T_est p.
  const icpbench::Motion E = truthInverse_.then(init_).then(steps);
  double sum = 0;
  Eigen::Index counted = 0;
  for (Eigen::Index j = 0; j < truePoints_.cols(); ++j) {
    const double w = inverseSpread_[static_cast<std::size_t>(j)];
    if (w == 0) continue;
    const Vector3d q = truePoints_.col(j);
    sum += (E(q) - q).norm() * w;
    ++counted;
  }
  // With every point skipped the mean is taken as 0.
  double scaleFree = counted ? sum / static_cast<double>(counted) : 0;
  // When all points sit at the centroid, any movement of it makes the scale-free error infinite.
  if (!spread_ && (E(centroid_) - centroid_).norm() > 0) scaleFree = HUGE_VAL;
  return {icpbench::rotationDegrees(E.R), E.t.norm(), scaleFree};
}

}  // namespace icp
