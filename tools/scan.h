// icpbench-scan's pieces: a ray-cast scene of a triangle mesh (Embree), the
// depth camera and the spinning lidar, the noise model, sensor poses, and
// the pairs of scans with their overlap and misplacements.
//
// Frames: a pose maps sensor coordinates to world coordinates,
// x_world = R x_sensor + t. The camera looks along its +z axis (x right,
// y down in the image); the lidar spins about its +z axis, azimuth 0 along
// +x. Every number drawn comes from icp::Random (SplitMix64) and every
// angle goes through portableSinCos, so a seed gives the same scans on
// every platform, up to Embree's own single-precision choice of the hit
// triangle for a ray that grazes an edge (the hit point and normal are
// then recomputed in double precision from that triangle).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "prepare.h"
#include "program/random.h"

namespace icp::scan {

using Vector3d = Eigen::Vector3d;
using Matrix3d = Eigen::Matrix3d;
using Matrix4d = Eigen::Matrix4d;

// Sensor to world: x_world = R x_sensor + t.
struct Pose {
  Matrix3d R = Matrix3d::Identity();
  Vector3d t = Vector3d::Zero();
  Matrix4d matrix() const;
};

// The largest departure from rigidity a pose or misplacement may show:
// |det R - 1| and every entry of |R^T R - I| (icpbench's --init uses the same).
constexpr double kRigidTolerance = 1e-6;

// "" when H is [R t; 0 0 0 1] with finite entries and R a rotation within
// kRigidTolerance; else what is wrong ("not finite", "the last row is not
// 0 0 0 1", "not rigid: det R = ..., largest |R^T R - I| entry ...").
std::string rigidityProblem(const Matrix4d& H);

// 4x4 matrices of 16 numbers each, row by row, separated by any white
// space; '#' starts a comment to the end of its line. False with `error`
// naming the pose (from 1) for text that is not a number, a last matrix
// cut short, no matrix at all, or a matrix rigidityProblem refuses.
bool readPoses(std::istream& in, std::vector<Pose>& poses, std::string& error);

// Four lines of four numbers, each %.17g: the layout of icpbench's --motion.
void writeMatrix(std::ostream& out, const Matrix4d& H);

// sin and cos of x (|x| below 1e6) by exact reduction modulo pi/2 and
// Taylor polynomials in +, -, *, /: the same bits on every platform,
// within a few units in the last place of the true values.
void portableSinCos(double x, double& s, double& c);

// The sizes of mesh the scanner takes (bounding-box diagonals): beyond them
// squared distances (overlaps, normals, range noise) leave double precision.
constexpr double kSmallestDiagonal = 1e-100, kLargestDiagonal = 1e100;
// The farthest a sensor may be from the mesh's centre, in diagonals: farther,
// double precision places its rays no closer than 1e-7 of the mesh's size.
constexpr double kFarthestSensor = 1e9;

// A triangle mesh ready for ray casting. Embree holds the triangles in
// single precision around the mesh's bounding-box centre, scaled by a power
// of two so that the largest side lies in [0.5, 1) (exact: the same floats
// up to their exponent, so the same hits); rays from farther than kFarStart
// radii (half diagonals) start kNearStart radii from the centre. Hits are
// then recomputed in double precision from the original vertices.
class Scene {
 public:
  static constexpr double kFarStart = 32, kNearStart = 1.5;
  // Null with `error` for a mesh without triangles, a vertex index out of
  // range, a diagonal outside kSmallestDiagonal to kLargestDiagonal, or a
  // failure of Embree.
  static std::unique_ptr<Scene> build(const prepare::Mesh& mesh, std::string& error);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Closest triangle hit by o + s d, 0 < s <= maxRange (d unit): its index
  // and the range s recomputed in double precision; -1 for a miss, and for
  // every ray from farther than kFarthestSensor diagonals (see there).
  int intersect(const Vector3d& o, const Vector3d& d, double maxRange, double& range) const;
  // The same for `count` rays sharing an origin, as one coherent batch.
  void intersect(const Vector3d& o, const Vector3d* d, int count, double maxRange, int* triangle,
                 double* range) const;

  // Unit normal of a triangle by its winding (zero for a degenerate one).
  Vector3d normal(int triangle) const { return normals_[triangle]; }
  const Eigen::AlignedBox3d& bounds() const { return bounds_; }
  double diagonal() const { return bounds_.diagonal().norm(); }

 private:
  Scene() = default;
  struct Embree;
  std::unique_ptr<Embree> embree_;
  prepare::Mesh mesh_;
  std::vector<Vector3d> normals_;
  Eigen::AlignedBox3d bounds_;
  Vector3d centre_ = Vector3d::Zero();
  double scale_ = 1;  // world to cast frame, a power of two
  // The range along o + s d to the triangle's plane; `start` and Embree's own
  // range (in the cast frame) where the ray runs in the plane.
  double exactRange(int triangle, const Vector3d& o, const Vector3d& d, double start,
                    float embreeRange) const;
};

// The two sensors. Rays are laid out as an image of rows() x columns();
// the lidar's columns wrap around (the last azimuth neighbours the first).
struct Sensor {
  enum class Kind { Camera, Lidar };
  Kind kind = Kind::Camera;
  // Pinhole camera: pixel centres of a width x height image, `fovDegrees`
  // across the width (square pixels).
  int width = 0, height = 0;
  double fovDegrees = 60;
  // Lidar: `beams` elevations evenly from highestDegrees (row 0) down to
  // lowestDegrees, each swept through `azimuthSteps` even azimuths from 0.
  int beams = 0, azimuthSteps = 0;
  double lowestDegrees = -15, highestDegrees = 15;

  int rows() const { return kind == Kind::Camera ? height : beams; }
  int columns() const { return kind == Kind::Camera ? width : azimuthSteps; }
  // Unit ray directions in the sensor frame, row by row.
  std::vector<Vector3d> directions() const;
  // "" or why the parameters make no sensor.
  std::string problem() const;
};

// The noise model (see the README): range noise along the ray with
// sd = sigmaConstant + sigmaQuadratic * range^2; returns whose incidence
// angle (between the ray and the surface normal) exceeds maxIncidenceDegrees
// dropped; of the eligible returns each becomes spurious with probability
// spuriousFraction: Uniform - every return is eligible and a spurious one
// lies uniformly in range on its ray, from 0 to maxRange (or, without one,
// to the far side of the mesh's bounding sphere); Mixed - a return is
// eligible when a neighbouring ray (4-neighbours in the ray image) hit a
// surface farther by more than edgeJump times its range, and the spurious
// return lies on its ray between the two ranges, uniformly.
struct Noise {
  double sigmaConstant = 0, sigmaQuadratic = 0;
  double maxIncidenceDegrees = 90;
  double maxRange = std::numeric_limits<double>::infinity();
  double spuriousFraction = 0;
  enum class Spurious { Uniform, Mixed };
  Spurious spuriousKind = Spurious::Uniform;
  double edgeJump = 0.05;
  std::string problem() const;
};

// A scan in the world frame: points with unit normals of the hit triangles,
// oriented toward the sensor.
struct Cloud {
  std::vector<Vector3d> points, normals;
};

struct ScanCounts {
  std::size_t rays = 0, hits = 0, steep = 0, spurious = 0;
};

// Casts every ray of `sensor` at `pose`. Each return draws from its own
// stream (seeded by `seed` and the ray's index), so a ray's fate never
// shifts another's, and only what the model uses: a normal z for the range
// noise (when it has a sd), then a uniform u (when spuriousFraction > 0;
// spurious when u < spuriousFraction and eligible), then a uniform w for
// the spurious range.
Cloud scanMesh(const Scene& scene, const Sensor& sensor, const Pose& pose, const Noise& noise,
               std::uint64_t seed, ScanCounts* counts = nullptr);

// Replaces the normals by estimates: the principal component analysis of
// each point and its k nearest points of the same scan (prepare::pcaNormals),
// each normal turned toward the sensor at `sensor` (n . (sensor - p) >= 0),
// as a real scan's normals are made.
void estimateNormals(Cloud& cloud, const Vector3d& sensor, int k);

// `count` poses on the sphere of `radius` about `centre`, directions
// uniform on the sphere (normalised triples of normal draws), each sensor
// facing the centre (camera +z, lidar +x at it) with the world axis `up`
// (0, 1, 2) kept upward (the next axis when the view is within 8 degrees of it).
std::vector<Pose> viewsOnSphere(int count, const Vector3d& centre, double radius, int up,
                                Sensor::Kind kind, std::uint64_t seed);

// The fraction of `source`'s points within `distance` of the surface the
// target sampled: the nearest target point q (exact kd-tree search) lies
// within 3 * distance and the point within `distance` of q's tangent plane
// (|n_q . (p - q)|), so that sparse samples (a lidar's rings) still count
// as the surface between them. 0 for an empty source or target.
double overlap(const std::vector<Vector3d>& source, const Cloud& target, double distance);

// A rigid misplacement: the source turned by `degrees` about a uniformly
// random axis through `centre`, then shifted by `shift` in a uniformly
// random direction. Row-major 3x4 [R t].
Eigen::Matrix<double, 3, 4> misplacement(double degrees, double shift, const Vector3d& centre,
                                         icp::Random& random);

// The scan pairs kept for the problem file: ordered (source, target) pairs
// whose overlap lies in [low, high) (the last band closed at 1), at most
// `perBand` of each band (all when 0) chosen uniformly by `random`, in
// increasing (source, target) order within a band.
struct Band {
  double low, high;
};
struct Pair {
  int source, target, band;
  double overlap;
};
// The band holding `overlap` (each [low, high), the last closed at 1); -1 for none.
int bandOf(double overlap, const std::vector<Band>& bands);

// The draw pairsByBand makes, on the bands' sizes alone (so that the pairs
// need not be held at once): for each band the positions, in increasing
// (source, target) order, of the pairs kept, increasing; all when perBand
// is 0 or the band holds at most perBand.
std::vector<std::vector<std::size_t>> chooseInBands(const std::vector<std::size_t>& sizes,
                                                    std::size_t perBand, icp::Random& random);
std::vector<Pair> pairsByBand(const std::vector<std::vector<double>>& overlaps,
                              const std::vector<Band>& bands, std::size_t perBand,
                              icp::Random& random);

// The same pairs without the whole matrix of overlaps: `rowOf(i, row)` fills
// source i's overlaps with every target (row[i] is not read), and `each(i,
// j, overlap)` is shown every pair i != j in increasing order. Up to `hold`
// pairs of the bands are held as they come; beyond, only each band's count
// per source is, and the rows of the chosen pairs' sources are asked for a
// second time.
std::vector<Pair> pairsByBandStreamed(
    std::size_t count, const std::function<void(std::size_t, std::vector<double>&)>& rowOf,
    const std::function<void(std::size_t, std::size_t, double)>& each,
    const std::vector<Band>& bands, std::size_t perBand, icp::Random& random, std::size_t hold);

}  // namespace icp::scan
