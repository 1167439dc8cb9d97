// The pairs the driver hands a method on its first pass over a misaligned
// cloud, and evenly spread subsets of them: the inputs of the step timings.
#pragma once

#include <Eigen/Core>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "program/driver.h"

namespace icp {

struct FirstPassPairs {
  PointMatrix Q, P;  // model points and the moving points matched to them
  Eigen::MatrixXd M;  // their model normals
};

// Evaluates `registration` once (its first pass) and returns its pairs.
inline bool firstPassPairs(Registration& registration, FirstPassPairs& pairs) {
  Evaluation e;
  if (!registration.evaluate(e)) return false;
  registration.pairs(pairs.Q, pairs.M);
  pairs.P = registration.moving();
  return true;
}

// The first-pass pairs of the scan in `dir` (its data/points.xyz and
// data/transform.txt, as the program reads them).
inline bool loadFirstPass(const std::string& dir, FirstPassPairs& pairs) {
  std::ifstream pointsFile(dir + "/data/points.xyz"), transformFile(dir + "/data/transform.txt");
  if (!pointsFile || !transformFile) return false;
  const std::vector<double> records = readPointRecords(pointsFile);
  const std::array<double, 6> a = readTransform(transformFile);
  if (records.empty()) return false;
  Registration registration(records, misalignmentRotation(a[0], a[1], a[2]),
                            Vector3d(a[3], a[4], a[5]));
  return firstPassPairs(registration, pairs);
}

// `count` pairs spread evenly over `all`, in column order.
inline FirstPassPairs evenSubset(const FirstPassPairs& all, Eigen::Index count) {
  const Eigen::Index n = all.Q.cols();
  if (count == n) return all;
  FirstPassPairs s{PointMatrix(3, count), PointMatrix(3, count), Eigen::MatrixXd(3, count)};
  for (Eigen::Index k = 0; k < count; ++k) {
    const Eigen::Index j = k * n / count;
    s.Q.col(k) = all.Q.col(j);
    s.P.col(k) = all.P.col(j);
    s.M.col(k) = all.M.col(j);
  }
  return s;
}

}  // namespace icp
