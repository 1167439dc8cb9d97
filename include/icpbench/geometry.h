// The data the library works on: point clouds (3xN, one point per column)
// and rigid motions p -> R p + t.
#pragma once

#include <Eigen/Core>
#include <string>

namespace icpbench {

// 3xN, column-major, one point (or normal) per column.
using Points = Eigen::MatrixXd;

// A point cloud; normals are optional (0 columns) and needed only by the
// point-to-plane methods, on the model, and by plsym on both clouds.
struct Cloud {
  Points points;
  Points normals;
  bool hasNormals() const { return normals.cols() > 0; }
};

// A rigid motion p -> R p + t.
struct Motion {
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();

  static Motion identity() { return Motion(); }
  // From the homogeneous [R t; 0 0 0 1]; the last row is not read.
  static Motion fromMatrix(const Eigen::Matrix4d& m) {
    Motion x;
    x.R = m.topLeftCorner<3, 3>();
    x.t = m.topRightCorner<3, 1>();
    return x;
  }
  Eigen::Matrix4d matrix() const {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = R;
    m.topRightCorner<3, 1>() = t;
    return m;
  }
  Eigen::Vector3d operator()(const Eigen::Vector3d& p) const { return R * p + t; }
  // This motion, then `next`: p -> next(this(p)).
  Motion then(const Motion& next) const {
    Motion x;
    x.R = next.R * R;
    x.t = next.R * t + next.t;
    return x;
  }
};

// How far a matrix may be from a rigid motion: |det R - 1|, every entry of
// R^T R - I, and the last row's distance from 0 0 0 1 at most this.
constexpr double kRigidTolerance = 1e-6;

// What keeps the homogeneous m from being a rigid motion, "" when nothing
// does (m finite assumed): "is not a rigid motion: " and the deviation, the
// last row first, then R^T R, then det R ("det R is 8, off 1 by 7 (at most
// 1e-06)", ": a reflection" when det R < 0). The rule of --init and --truth.
std::string rigidityProblem(const Eigen::Matrix4d& m);

// The motion of an icpbench transform.txt (a0 a1 a2 t0 t1 t2): the rotation
// Rz(a0) Rx(a1) Rz(a2) (radians, about the fixed axes z, x, z from the
// right), then the translation t.
Motion transformMotion(double a0, double a1, double a2, const Eigen::Vector3d& t);

}  // namespace icpbench
