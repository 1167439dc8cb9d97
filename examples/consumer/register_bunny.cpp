// Registers a scan with pl1 (the built-in solver) through the installed
// icpbench library: the scan is read from a points.xyz file (x y z nx ny nz
// per line), moved by a known motion, and brought back.
//   register_bunny examples/bunny/data/points.xyz
#include <icpbench/icpbench.h>

#include <Eigen/Geometry>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: register_bunny POINTS.xyz\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  const Eigen::Index n = static_cast<Eigen::Index>(v.size() / 6);
  if (n == 0) {
    std::fprintf(stderr, "no points in %s\n", argv[1]);
    return 1;
  }
  icpbench::Cloud model;
  model.points.resize(3, n);
  model.normals.resize(3, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    model.points.col(i) = Eigen::Vector3d(v[6 * i], v[6 * i + 1], v[6 * i + 2]);
    model.normals.col(i) = Eigen::Vector3d(v[6 * i + 3], v[6 * i + 4], v[6 * i + 5]);
  }

  // The moving scan: the model's points; the initial motion misaligns them.
  const icpbench::Cloud moving{model.points, {}};
  icpbench::Motion initial;
  initial.R = Eigen::AngleAxisd(0.1, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
  initial.t = Eigen::Vector3d(0.01, -0.005, 0.002);

  icpbench::AlignOptions options;
  options.passes = 20;
  options.step.solver = icpbench::Solver::Ipm;
  const icpbench::Result result =
      icpbench::align(model, moving, initial, "pl1", 0, options,
                      [](std::uint32_t pass, const icpbench::PassRecord& r) {
                        if (!r.stepped) std::printf("pass %2u  rms %.3g\n", pass, r.rms);
                        return true;
                      });

  // The moving points are the model's, so registering them is the identity.
  const double angle = Eigen::AngleAxisd(result.motion.R).angle();
  std::printf("%zu points, rms %.3g -> %.3g, left: %.2g rad, %.2g\n",
              static_cast<std::size_t>(n), result.passes.front().rms, result.passes.back().rms,
              angle, result.motion.t.norm());
  return angle < 1e-6 && result.motion.t.norm() < 1e-6 ? 0 : 1;
}
