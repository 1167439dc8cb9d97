// Helpers for the tests: temporary working directories, running the built
// program, motions and comparisons.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "method_table.h"
#include "methods.h"

namespace icp::test {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "icpbench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A fresh temporary directory made the working directory for the scope (the
// methods with scratch files write them there); the old one is restored.
class ScopedWorkDir {
 public:
  ScopedWorkDir() : cwd_(dir_.path()) {}
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedCwd cwd_;
};

// A tiny model: the corners of a 1 x 2 x 3 box with outward normals, and a
// small misalignment of it.
constexpr const char* kBoxPoints =
    "0 0 0 -1 0 0\n1 0 0 1 0 0\n0 2 0 0 1 0\n0 0 3 0 0 1\n"
    "1 2 0 0 0 -1\n1 0 3 1 0 0\n0 2 3 0 1 0\n1 2 3 0 0 1\n";
constexpr const char* kBoxTransform = "0.1 0.05 -0.1 0.02 -0.01 0.03\n";

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Copies examples/<name>/data into dir/data.
inline void copyExample(const std::string& name, const fs::path& dir) {
  fs::copy(fs::path(ICPBENCH_EXAMPLES) / name / "data", dir / "data",
           fs::copy_options::recursive);
}

// Every method of the program's table as command-line arguments: the code,
// and a typical PARAM where one is needed (exponent 1.5, Huber width 0.01).
inline std::vector<std::string> everyMethodArguments() {
  std::vector<std::string> args;
  for (const MethodInfo& m : methodTable()) {
    std::string a = m.code;
    if (m.needsParam) a += std::string(" ") + (std::string(m.family) == "huber" ? "0.01" : "1.5");
    args.push_back(a);
  }
  return args;
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built icpbench in `dir` with the given (shell-quoted) arguments;
// standard output goes to `stdoutPath` when one is given (then r.out is empty).
inline RunResult runIcpbench(const fs::path& dir, const std::string& args,
                             const std::string& envPrefix = "", const std::string& stdoutPath = "") {
  const fs::path out = dir / ".stdout", err = dir / ".stderr";
  const std::string cmd = "cd '" + dir.string() + "' && " + envPrefix + " '" ICPBENCH_EXE "' " +
                          args + " > '" + (stdoutPath.empty() ? out.string() : stdoutPath) +
                          "' 2> '" + err.string() + "'";
  const int raw = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = readFile(out);
  r.err = readFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

inline std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  return lines;
}

// Rotation angle (radians) of Ra^T Rb: how far apart two rotations are.
// From the chord |Ra - Rb|_F = 2 sqrt(2) sin(angle / 2), accurate near 0.
inline double rotationDistance(const Matrix3d& Ra, const Matrix3d& Rb) {
  return 2 * std::asin(std::fmin(1.0, (Ra - Rb).norm() / (2 * std::sqrt(2.0))));
}

// The motion vector (w, t) behind a returned R = exp([w]x), t.
inline Vector6d motionVector(const Matrix3d& R, const Vector3d& t) {
  const Eigen::AngleAxisd aa(R);
  Vector6d x;
  x << aa.angle() * aa.axis(), t;
  return x;
}

inline Matrix3d axisAngle(double angle, const Vector3d& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// N points spread over a box, deterministic.
inline PointMatrix randomCloud(int n, unsigned seed, double extent = 1.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-extent, extent);
  PointMatrix X(3, n);
  for (int j = 0; j < n; ++j) X.col(j) = Vector3d(u(gen), u(gen), u(gen));
  return X;
}

inline PointMatrix transformCloud(const Matrix3d& R, const Vector3d& t, const PointMatrix& X) {
  PointMatrix Y = R * X;
  Y.colwise() += t;
  return Y;
}

}  // namespace icp::test
