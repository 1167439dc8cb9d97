// icpbench-scan's steps: the Embree scene, the sensors' rays, one scan with
// its noise, views on a sphere, overlaps, pairs and misplacements.
#include "scan.h"

#include <ANN/ANN.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>
#include <unordered_map>

namespace icp::scan {

namespace {

// Pi to more digits than a double holds, so the constant is the double nearest to pi.
constexpr double kPi = 3.14159265358979323846;

// Written out so that the order of the sums, and so every bit, is the same
// whatever the vector unit (the file is built without fused multiply-add).
double dot(const Vector3d& a, const Vector3d& b) {
  return a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
}

// Spelled out for the same reason as dot: a fixed order of operations gives the same bits
// everywhere.
Vector3d cross(const Vector3d& a, const Vector3d& b) {
  return Vector3d(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(),
                  a.x() * b.y() - a.y() * b.x());
}

// v / |v|; zero for a zero v.
Vector3d unit(const Vector3d& v) {
  // The zero guard keeps degenerate input from becoming NaN. Callers detect it with isZero():
  // uniformDirection redraws, and a degenerate triangle's normal stays zero.
  const double length = std::sqrt(dot(v, v));
  return length > 0 ? Vector3d(v / length) : Vector3d::Zero();
}

// R times v, written out in a fixed order like dot, so rotated ray directions are reproducible bit
// for bit.
Vector3d apply(const Matrix3d& R, const Vector3d& v) {
  return Vector3d(R(0, 0) * v.x() + R(0, 1) * v.y() + R(0, 2) * v.z(),
                  R(1, 0) * v.x() + R(1, 1) * v.y() + R(1, 2) * v.z(),
                  R(2, 0) * v.x() + R(2, 1) * v.y() + R(2, 2) * v.z());
}

double radians(double degrees) { return degrees * (kPi / 180); }

// A unit vector uniform on the sphere: three normal draws, normalised.
Vector3d uniformDirection(Random& random) {
  // An all-zero draw is astronomically unlikely, but it would give a zero vector, so the loop
  // simply draws again.
  for (;;) {
    Vector3d v;
    for (int k = 0; k < 3; ++k) v[k] = random.normal();
    const Vector3d u = unit(v);
    if (!u.isZero()) return u;
  }
}

// The stream of one ray: seeded with the scan's seed mixed with the first
// SplitMix64 output for the ray's index.
Random rayStream(std::uint64_t seed, std::uint64_t ray) {
  // A ray's noise depends only on the seed and its index. A return therefore gets the same noise
  // whichever other rays hit and whatever order they are handled in.
  Random mix(ray);
  return Random(seed ^ mix.next());
}

// A rotation by `angle` radians about the unit `axis` (Rodrigues).
Matrix3d rotation(const Vector3d& axis, double angle) {
  // axis must be unit length. portableSinCos is used instead of std::sin and std::cos so that the
  // matrix is the same on every platform.
  double s, c;
  portableSinCos(angle, s, c);
  const double x = axis.x(), y = axis.y(), z = axis.z(), v = 1 - c;
  Matrix3d R;
  R << c + x * x * v, x * y * v - z * s, x * z * v + y * s,  //
      y * x * v + z * s, c + y * y * v, y * z * v - x * s,   //
      z * x * v - y * s, z * y * v + x * s, c + z * z * v;
  return R;
}

}  // namespace

// ---------------------------------------------------------------- poses

// Pose::matrix, rigidityProblem and readPoses are in poses.cpp, which
// icpbench-prepare shares.

void writeMatrix(std::ostream& out, const Matrix4d& H) {
  // %.17g prints enough digits for each double to read back exactly, and 32 bytes hold its longest
  // output. The matrix is written one row per line.
  char buffer[32];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      std::snprintf(buffer, sizeof buffer, "%.17g", H(i, j));
      out << buffer << (j < 3 ? ' ' : '\n');
    }
}

void portableSinCos(double x, double& s, double& c) {
  // x = k pi/2 + r, |r| <= pi/4: pi/2 in three parts of 33 bits each, so
  // k times each part is exact for the k of any |x| below 1e6.
  constexpr double kTwoOverPi = 6.36619772367581382433e-01;
  constexpr double kPio2_1 = 1.57079632673412561417e+00, kPio2_2 = 6.07710050630396597660e-11,
                   kPio2_3 = 2.02226624871116645580e-21;
  // nearbyint follows the current rounding mode, ties to even by default, and r is reduced against
  // pi/2 one part at a time.
  const double k = std::nearbyint(x * kTwoOverPi);
  const double r = ((x - k * kPio2_1) - k * kPio2_2) - k * kPio2_3;
  const double r2 = r * r;
  // Taylor series to r^19 and r^20, nested: the first term left out is below 1e-19.
  double sinR = 1, cosR = 1;
  // Horner form from the highest term down: n = 19 divides by 18 * 19, the ratio of the r^19/19!
  // term to the r^17/17! term. The cosine loop does the same with 19 * 20.
  for (int n = 19; n >= 3; n -= 2) sinR = 1 - r2 / ((n - 1) * n) * sinR;
  sinR *= r;
  for (int n = 20; n >= 2; n -= 2) cosR = 1 - r2 / ((n - 1) * n) * cosR;
  // & 3 on a negative count still gives k modulo 4. For k = -1 the result is 3, so s = -cos r,
  // which matches sin(r - pi/2).
  const long quadrant = static_cast<long>(k) & 3;
  switch (quadrant) {
    case 0: s = sinR, c = cosR; break;
    case 1: s = cosR, c = -sinR; break;
    case 2: s = -sinR, c = -cosR; break;
    default: s = -cosR, c = sinR; break;
  }
}

// ---------------------------------------------------------------- the scene

struct Scene::Embree {
  // Owns both Embree handles. The destructor releases the scene before the device it was made on.
  // error keeps the first message reported by Embree's error callback.
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  std::string error;
  ~Embree() {
    if (scene) rtcReleaseScene(scene);
    if (device) rtcReleaseDevice(device);
  }
};

namespace {
// Installed with a pointer to Embree::error. Later messages are ignored, so the report names the
// first failure.
void embreeError(void* user, RTCError, const char* message) {
  auto* e = static_cast<std::string*>(user);
  if (e->empty()) *e = message ? message : "unknown error";
}
}  // namespace

// Indices are checked before Embree sees them, so no triangle can name a vertex outside the
// buffer. The box is built only from vertices that some triangle uses, so unreferenced vertices
// neither widen it nor move its centre.
std::unique_ptr<Scene> Scene::build(const prepare::Mesh& mesh, std::string& error) {
  if (mesh.triangles.empty()) {
    error = "the mesh has no triangles (a bare point set has no surface to scan)";
    return nullptr;
  }
  const std::size_t vertexCount = mesh.vertices.size();
  for (const auto& tri : mesh.triangles)
    for (int index : tri)
      if (index < 0 || static_cast<std::size_t>(index) >= vertexCount) {
        error = "a triangle names vertex " + std::to_string(index) + " of " +
                std::to_string(vertexCount);
        return nullptr;
      }
  std::unique_ptr<Scene> s(new Scene());
  s->mesh_ = mesh;
  for (const auto& tri : mesh.triangles)
    for (int index : tri) s->bounds_.extend(mesh.vertices[index]);
  s->centre_ = s->bounds_.center();
  const double diagonal = s->diagonal();
  // Written as a negation so that a NaN diagonal is refused as well.
  if (!(diagonal >= kSmallestDiagonal && diagonal <= kLargestDiagonal)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the mesh's bounding-box diagonal is %.3g, outside %g to %g (beyond them "
                  "squared distances of the scans leave double precision)",
                  diagonal, kSmallestDiagonal, kLargestDiagonal);
    error = text;
    return nullptr;
  }
  // Embree's single precision and its absolute limits hold for a mesh near
  // unit size: the cast frame is shifted to the box centre and scaled by a
  // power of two (exact, so a mesh of any size casts as at unit size).
  int exponent;
  // frexp writes the largest side as m * 2^exponent with m in [0.5, 1), so the scale brings that
  // side into [0.5, 1). For a largest side of 10 (0.625 * 2^4), the scale is 1/16.
  std::frexp(s->bounds_.sizes().maxCoeff(), &exponent);
  s->scale_ = std::ldexp(1.0, -exponent);
  s->normals_.reserve(mesh.triangles.size());
  for (const auto& tri : mesh.triangles) {
    // Edges in the cast frame: their cross product neither overflows nor
    // underflows whatever the mesh's size (and is exact scaling otherwise).
    const Vector3d a = mesh.vertices[tri[0]] * s->scale_;
    // A degenerate triangle gets a zero normal from unit(); scanMesh skips hits on such triangles.
    // The normals are not shifted by the centre, because only edge directions matter.
    s->normals_.push_back(
        unit(cross(mesh.vertices[tri[1]] * s->scale_ - a, mesh.vertices[tri[2]] * s->scale_ - a)));
  }

  s->embree_ = std::make_unique<Embree>();
  Embree& e = *s->embree_;
  // One thread: the build is then the same every time, and so is the hit
  // chosen where two triangles tie.
  e.device = rtcNewDevice("threads=1");
  if (!e.device) {
    error = "Embree cannot start (rtcNewDevice failed)";
    return nullptr;
  }
  rtcSetDeviceErrorFunction(e.device, embreeError, &e.error);
  e.scene = rtcNewScene(e.device);
  // Robust traversal: a ray through a shared edge or vertex hits one of its
  // triangles instead of slipping between them.
  rtcSetSceneFlags(e.scene, RTC_SCENE_FLAG_ROBUST);
  rtcSetSceneBuildQuality(e.scene, RTC_BUILD_QUALITY_HIGH);
  RTCGeometry geometry = rtcNewGeometry(e.device, RTC_GEOMETRY_TYPE_TRIANGLE);
  // The vertex buffer holds every vertex, used or not, shifted to the box centre and scaled, then
  // rounded to float.
  auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
      geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), vertexCount));
  auto* indices = static_cast<unsigned*>(
      rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                              3 * sizeof(unsigned), mesh.triangles.size()));
  // Both buffers are filled and the geometry attached only when both allocations succeeded.
  if (vertices && indices) {
    for (std::size_t v = 0; v < vertexCount; ++v)
      for (int k = 0; k < 3; ++k)
        vertices[3 * v + k] = static_cast<float>((mesh.vertices[v][k] - s->centre_[k]) * s->scale_);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t)
      for (int k = 0; k < 3; ++k) indices[3 * t + k] = static_cast<unsigned>(mesh.triangles[t][k]);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(e.scene, geometry);
  }
  // Releasing the geometry drops only this function's reference to it.
  rtcReleaseGeometry(geometry);
  // The scene is committed only if nothing has failed yet. The error is checked again afterwards
  // because the commit can report one itself.
  if (e.error.empty()) rtcCommitScene(e.scene);
  if (!e.error.empty()) {
    error = "Embree: " + e.error;
    return nullptr;
  }
  return s;
}

Scene::~Scene() = default;

// The range is recomputed in double precision and in world units, by meeting the ray with the
// plane of its hit triangle: t = n.(v0 - o) / n.d. For n = (0,0,1), v0 at z = 5, o at z = 0 and d
// = (0,0,1), t = 5. Embree's float range, converted back from cast units and offset by start, is
// used only when the ray runs parallel to the plane.
double Scene::exactRange(int triangle, const Vector3d& o, const Vector3d& d, double start,
                         float embreeRange) const {
  const Vector3d& n = normals_[triangle];
  const double along = dot(n, d);
  if (along == 0) return start + embreeRange / scale_;
  return dot(n, mesh_.vertices[mesh_.triangles[triangle][0]] - o) / along;
}

// On a miss, -1 is returned and range is left unchanged.
int Scene::intersect(const Vector3d& o, const Vector3d& d, double maxRange, double& range) const {
  int triangle;
  intersect(o, &d, 1, maxRange, &triangle, &range);
  return triangle;
}

void Scene::intersect(const Vector3d& o, const Vector3d* d, int count, double maxRange,
                      int* triangle, double* range) const {
  constexpr int kBatch = 256;
  RTCRayHit rays[kBatch];
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  // The coherent flag fits because every ray in a call shares one origin.
  context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
  const Vector3d origin = o - centre_;
  // A far sensor's rays start, in double precision, where they come within
  // kNearStart radii of the centre: a float origin far away would miss by
  // more than a triangle (and beyond 1.8e18 Embree refuses it outright).
  const double radius = diagonal() / 2, distance = origin.norm();
  // Every ray from a sensor farther than kFarthestSensor diagonals, or at a NaN distance, is
  // reported as a miss.
  if (!(distance <= kFarthestSensor * diagonal())) {
    std::fill(triangle, triangle + count, -1);
    return;
  }
  const bool advance = distance > kFarStart * radius;
  // No point of the mesh lies nearer than distance - radius.
  const double skip = advance ? distance - kNearStart * radius : 0;
  const double reach = (maxRange - skip) * scale_;
  // A negative or NaN reach gives a zero far limit, and a reach too large for float becomes
  // infinity rather than overflowing the cast.
  const float far = !(reach >= 0)                                 ? 0.0f
                    : reach < std::numeric_limits<float>::max() ? static_cast<float>(reach)
                                                                : std::numeric_limits<float>::infinity();
  for (int first = 0; first < count; first += kBatch) {
    const int n = std::min(kBatch, count - first);
    for (int i = 0; i < n; ++i) {
      RTCRay& ray = rays[i].ray;
      const Vector3d& dir = d[first + i];
      const Vector3d from = (advance ? Vector3d(origin + skip * dir) : origin) * scale_;
      ray.org_x = static_cast<float>(from.x());
      ray.org_y = static_cast<float>(from.y());
      ray.org_z = static_cast<float>(from.z());
      ray.dir_x = static_cast<float>(dir.x());
      ray.dir_y = static_cast<float>(dir.y());
      ray.dir_z = static_cast<float>(dir.z());
      ray.tnear = 0;
      ray.tfar = far;
      ray.time = 0;
      // The hit IDs are preset to invalid so that a miss can be recognised after the call.
      ray.mask = 0xFFFFFFFFu;
      ray.id = static_cast<unsigned>(i);
      ray.flags = 0;
      rays[i].hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rays[i].hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    }
    rtcIntersect1M(embree_->scene, &context, rays, static_cast<unsigned>(n), sizeof(RTCRayHit));
    for (int i = 0; i < n; ++i) {
      const RTCRayHit& r = rays[i];
      if (r.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        triangle[first + i] = -1;
        continue;
      }
      const int t = static_cast<int>(r.hit.primID);
      // Measured from the true origin o, not the advanced one. skip serves only the parallel-ray
      // fallback.
      const double s = exactRange(t, o, d[first + i], skip, r.ray.tfar);
      // Rounding can carry a hit just past the limit or behind the sensor.
      if (!(s > 0 && s <= maxRange)) {
        triangle[first + i] = -1;
        continue;
      }
      triangle[first + i] = t;
      range[first + i] = s;
    }
  }
}

// ---------------------------------------------------------------- sensors

std::string Sensor::problem() const {
  // The product is formed in double so that large widths and heights cannot overflow int before
  // the comparison.
  const double limit = 1e8;  // rays per scan: the arrays of one scan stay below 2 GB
  if (kind == Kind::Camera) {
    if (width < 1 || height < 1) return "the camera needs a width and a height of at least 1";
    if (static_cast<double>(width) * height > limit) return "the camera has more than 1e8 pixels";
    if (!(fovDegrees > 0 && fovDegrees < 180))
      return "the camera's field of view must be above 0 and below 180 degrees";
    return "";
  }
  if (beams < 1 || azimuthSteps < 1) return "the lidar needs at least 1 beam and 1 azimuth step";
  if (static_cast<double>(beams) * azimuthSteps > limit) return "the lidar casts more than 1e8 rays";
  // The elevations must be ordered lowest to highest and lie within [-90, 90], so a single beam at
  // any fixed elevation passes.
  if (!(lowestDegrees >= -90 && lowestDegrees <= highestDegrees && highestDegrees <= 90))
    return "the lidar's vertical field of view must run upward within -90 to 90 degrees";
  return "";
}

namespace {

// A sensor's ray directions by row and column: the camera's unit vectors
// through the pixel centres, the lidar's products of per-beam and
// per-azimuth sines and cosines. at() gives the same bits every call.
class RayTable {
 public:
  explicit RayTable(const Sensor& sensor) : camera_(sensor.kind == Sensor::Kind::Camera) {
    if (camera_) {
      double s, c;
      portableSinCos(radians(sensor.fovDegrees / 2), s, c);
      // focal = (width / 2) / tan(fov / 2). At 90 degrees and width 640 it is 320, so column 0
      // lies at (0.5 - 320) / 320, about -0.998. Rows use the same focal length, so pixels are
      // square.
      const double focal = sensor.width / 2.0 * c / s;  // pixels
      for (int col = 0; col < sensor.width; ++col)
        byColumn_.push_back({(col + 0.5 - sensor.width / 2.0) / focal, 0});
      for (int r = 0; r < sensor.height; ++r)
        byRow_.push_back({(r + 0.5 - sensor.height / 2.0) / focal, 0});
      return;
    }
    for (int a = 0; a < sensor.azimuthSteps; ++a) {
      double s, c;
      // Azimuth steps are spread evenly over the full circle, starting at angle 0 for column 0.
      portableSinCos(2 * kPi * a / sensor.azimuthSteps, s, c);
      byColumn_.push_back({s, c});
    }
    for (int b = 0; b < sensor.beams; ++b) {
      const double low = sensor.lowestDegrees, high = sensor.highestDegrees;
      // Row 0 is the highest beam and the last row the lowest. With 3 beams from -15 to 15 the
      // elevations are 15, 0 and -15; a single beam sits at the midpoint.
      const double elevation =
          sensor.beams == 1 ? (low + high) / 2 : high - (high - low) * b / (sensor.beams - 1);
      double s, c;
      portableSinCos(radians(elevation), s, c);
      byRow_.push_back({s, c});
    }
  }

  // Camera: (x, y, 1) normalised, so the camera looks along +z with columns along x and rows along
  // y. Lidar: (cos el cos az, cos el sin az, sin el), which is already unit.
  Vector3d at(int row, int column) const {
    const auto& [rs, rc] = byRow_[row];
    const auto& [cs, cc] = byColumn_[column];
    if (camera_) {
      const double length = std::sqrt(cs * cs + rs * rs + 1);
      return Vector3d(cs / length, rs / length, 1 / length);
    }
    return Vector3d(rc * cc, rc * cs, rs);
  }

 private:
  bool camera_;
  // Camera: (x or y on the image plane at z = 1, unused); lidar: (sin, cos).
  std::vector<std::pair<double, double>> byRow_, byColumn_;
};

}  // namespace

// Row-major, so index r * columns + c matches the ray index k that scanMesh uses.
std::vector<Vector3d> Sensor::directions() const {
  const RayTable table(*this);
  std::vector<Vector3d> d;
  d.reserve(static_cast<std::size_t>(rows()) * columns());
  for (int r = 0; r < rows(); ++r)
    for (int c = 0; c < columns(); ++c) d.push_back(table.at(r, c));
  return d;
}

std::string Noise::problem() const {
  if (!(std::isfinite(sigmaConstant) && sigmaConstant >= 0 && std::isfinite(sigmaQuadratic) &&
        sigmaQuadratic >= 0))
    return "the range noise's coefficients must be finite and not negative";
  if (!(maxIncidenceDegrees > 0 && maxIncidenceDegrees <= 90))
    return "the largest incidence angle must be above 0 and at most 90 degrees";
  // Only the sign of maxRange is checked, so it may be infinite; scanMesh handles that case for
  // uniform spurious returns.
  if (!(maxRange > 0)) return "the largest range must be above 0";
  if (!(spuriousFraction >= 0 && spuriousFraction <= 1))
    return "the spurious fraction must be from 0 to 1";
  if (!(std::isfinite(edgeJump) && edgeJump > 0)) return "the edge jump must be above 0";
  return "";
}

// ---------------------------------------------------------------- one scan

Cloud scanMesh(const Scene& scene, const Sensor& sensor, const Pose& pose, const Noise& noise,
               std::uint64_t seed, ScanCounts* counts) {
  // Two passes: every ray is cast first, then returns are kept. This lets the edge test read the
  // ranges of neighbouring rays on every side.
  const int rows = sensor.rows(), columns = sensor.columns();
  const std::size_t n = static_cast<std::size_t>(rows) * columns;
  const RayTable table(sensor);
  std::vector<Vector3d> row(columns);
  std::vector<int> triangle(n);
  std::vector<double> range(n);
  // One batch per row: neighbouring rays, coherent for Embree.
  std::size_t hitCount = 0;
  for (int r = 0; r < rows; ++r) {
    // Directions from the sensor frame are rotated into the world by pose.R, and each ray starts
    // at pose.t.
    for (int col = 0; col < columns; ++col) row[col] = apply(pose.R, table.at(r, col));
    const std::size_t first = static_cast<std::size_t>(r) * columns;
    scene.intersect(pose.t, row.data(), columns, noise.maxRange, &triangle[first], &range[first]);
    for (int col = 0; col < columns; ++col) hitCount += triangle[first + col] >= 0;
  }

  ScanCounts c;
  c.rays = n;
  // facing is never negative after the flip below, so at -1 no return is ever too steep.
  double cosSteepest = -1;  // 90 degrees keeps every return
  if (noise.maxIncidenceDegrees < 90) {
    double s;
    portableSinCos(radians(noise.maxIncidenceDegrees), s, cosSteepest);
  }
  // With an infinite maxRange, uniform spurious ranges reach from the sensor to the far side of
  // the mesh's bounding sphere: the distance to the box centre plus half the diagonal.
  const double uniformReach =
      std::isfinite(noise.maxRange)
          ? noise.maxRange
          : std::sqrt(dot(pose.t - scene.bounds().center(), pose.t - scene.bounds().center())) +
                scene.diagonal() / 2;
  // Lidar columns wrap around in azimuth, so column -1 becomes the last column. Camera columns do
  // not wrap.
  const bool wrap = sensor.kind == Sensor::Kind::Lidar;
  // The farthest neighbouring range beyond the edge jump; 0 when none.
  auto farNeighbour = [&](int r, int col, double own) {
    double farthest = 0;
    const double beyond = own * (1 + noise.edgeJump);
    auto look = [&](int rr, int cc) {
      if (rr < 0 || rr >= rows) return;
      if (cc < 0 || cc >= columns) {
        if (!wrap) return;
        cc = (cc + columns) % columns;
      }
      const std::size_t k = static_cast<std::size_t>(rr) * columns + cc;
      if (triangle[k] >= 0 && range[k] > beyond) farthest = std::max(farthest, range[k]);
    };
    look(r - 1, col);
    look(r + 1, col);
    look(r, col - 1);
    look(r, col + 1);
    return farthest;
  };

  Cloud cloud;
  cloud.points.reserve(hitCount);
  cloud.normals.reserve(hitCount);
  // When both are off, no random stream is made at all.
  const bool noisy = noise.sigmaConstant > 0 || noise.sigmaQuadratic > 0;
  const bool spurious = noise.spuriousFraction > 0;
  for (int r = 0; r < rows; ++r)
    for (int col = 0; col < columns; ++col) {
      const std::size_t k = static_cast<std::size_t>(r) * columns + col;
      if (triangle[k] < 0) continue;
      Vector3d normal = scene.normal(triangle[k]);
      if (normal.isZero()) continue;  // a degenerate triangle: no surface to return from
      ++c.hits;
      // Recomputed with the same operations as during casting, so it is the same direction bit for
      // bit.
      const Vector3d d = apply(pose.R, table.at(r, col));
      double facing = -dot(normal, d);
      // The normal is turned to face the sensor, and facing becomes the cosine of the incidence
      // angle. With a 60-degree limit, cosSteepest is 0.5, so a facing of 0.4 (about 66 degrees)
      // is counted as steep and dropped.
      if (facing < 0) {
        normal = -normal;
        facing = -facing;
      }
      if (facing < cosSteepest) {
        ++c.steep;
        continue;
      }
      double s = range[k];
      if (noisy || spurious) {
        Random random = rayStream(seed, k);
        // The noise sigma is a + b s^2, evaluated at the exact range.
        if (noisy) s += (noise.sigmaConstant + noise.sigmaQuadratic * s * s) * random.normal();
        // The spurious draws come after the range-noise draw from the same stream, so reordering
        // them would change every noisy scan for a given seed.
        if (spurious && random.uniform() < noise.spuriousFraction) {
          if (noise.spuriousKind == Noise::Spurious::Uniform) {
            s = uniformReach * random.uniform();
            ++c.spurious;
          } else if (const double behind = farNeighbour(r, col, range[k]); behind > 0) {
            s = range[k] + random.uniform() * (behind - range[k]);
            ++c.spurious;
          }
        }
      }
      // The point takes the noisy range, but the normal stays the triangle's exact normal.
      cloud.points.push_back(pose.t + s * d);
      cloud.normals.push_back(normal);
    }
  if (counts) *counts = c;
  return cloud;
}

// Normals from PCA over each point and its k neighbours, each then flipped, if needed, to point
// toward the sensor position.
void estimateNormals(Cloud& cloud, const Vector3d& sensor, int k) {
  std::vector<int> neighbours;
  cloud.normals = prepare::pcaNormals(cloud.points, k, neighbours);
  for (std::size_t i = 0; i < cloud.points.size(); ++i)
    if (dot(cloud.normals[i], sensor - cloud.points[i]) < 0) cloud.normals[i] = -cloud.normals[i];
}

// ---------------------------------------------------------------- placement

std::vector<Pose> viewsOnSphere(int count, const Vector3d& centre, double radius, int up,
                                Sensor::Kind kind, std::uint64_t seed) {
  // Each view sits at centre + radius * v for a uniform random unit v and looks back at the
  // centre. If forward lies within 8 degrees of the axis numbered up (0 = x, 1 = y, 2 = z), the
  // next axis is used instead. The up vector is then made perpendicular to forward.
  Random random(seed);
  std::vector<Pose> poses;
  poses.reserve(count > 0 ? count : 0);
  const double nearlyUp = 0.99026806874157031509;  // cos 8 degrees
  for (int i = 0; i < count; ++i) {
    const Vector3d v = uniformDirection(random);
    const Vector3d forward = -v;
    Vector3d upward = Vector3d::Unit(up);
    if (std::abs(dot(forward, upward)) > nearlyUp) upward = Vector3d::Unit((up + 1) % 3);
    const Vector3d lifted = unit(upward - dot(upward, forward) * forward);
    Pose p;
    p.t = centre + radius * v;
    if (kind == Sensor::Kind::Camera) {
      // Camera frame: z is forward and y is the lifted up vector negated, so image rows run
      // downward; x = y cross z. Lidar frame: x is forward, z is up, and y = z cross x. Both
      // frames are right-handed.
      const Vector3d y = -lifted, z = forward;
      p.R.col(0) = cross(y, z);
      p.R.col(1) = y;
      p.R.col(2) = z;
    } else {
      const Vector3d x = forward, z = lifted;
      p.R.col(0) = x;
      p.R.col(1) = cross(z, x);
      p.R.col(2) = z;
    }
    poses.push_back(p);
  }
  return poses;
}

// ---------------------------------------------------------------- pairs

double overlap(const std::vector<Vector3d>& source, const Cloud& target, double distance) {
  // The fraction of source points whose nearest target point lies within 3 * distance and whose
  // offset along that point's normal is at most distance. An empty source or target gives 0. The
  // k-d tree is built anew on every call.
  if (source.empty() || target.points.empty()) return 0;
  const int n = static_cast<int>(target.points.size());
  ANNpointArray data = annAllocPts(n, 3);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) data[i][k] = target.points[i][k];
  auto* tree = new ANNkd_tree(data, n, 3, 1, ANN_KD_SUGGEST);
  const double reach = 9 * distance * distance;  // (3 distance)^2
  std::size_t close = 0;
  ANNidx index;
  ANNdist squared;
  double query[3];
  for (const Vector3d& p : source) {
    for (int k = 0; k < 3; ++k) query[k] = p[k];
    // An error bound of 0 makes the search exact.
    tree->annkSearch(query, 1, &index, &squared, 0.0);
    if (squared <= reach &&
        std::abs(dot(target.normals[index], p - target.points[index])) <= distance)
      ++close;
  }
  delete tree;
  annDeallocPts(data);
  return static_cast<double>(close) / static_cast<double>(source.size());
}

// x maps to R(x - centre) + centre + shift * direction: a turn by degrees about a random axis
// through centre, then a shift along a random direction. Two directions are drawn from random,
// axis first.
Eigen::Matrix<double, 3, 4> misplacement(double degrees, double shift, const Vector3d& centre,
                                         Random& random) {
  const Vector3d axis = uniformDirection(random);
  const Vector3d direction = uniformDirection(random);
  const Matrix3d R = rotation(axis, radians(degrees));
  Eigen::Matrix<double, 3, 4> T;
  T.leftCols<3>() = R;
  T.col(3) = centre - apply(R, centre) + shift * direction;
  return T;
}

// Per band, this yields all indices when perBand is 0 or the band holds no more than perBand;
// otherwise perBand distinct indices, sorted. The map keeps memory in proportion to perBand, not
// n.
std::vector<std::vector<std::size_t>> chooseInBands(const std::vector<std::size_t>& sizes,
                                                    std::size_t perBand, Random& random) {
  std::vector<std::vector<std::size_t>> chosen(sizes.size());
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    const std::size_t n = sizes[b];
    std::vector<std::size_t>& kept = chosen[b];
    if (perBand == 0 || n <= perBand) {
      kept.resize(n);
      for (std::size_t i = 0; i < n; ++i) kept[i] = i;
      continue;
    }
    // The first perBand of a partial Fisher-Yates shuffle of 0..n-1, the
    // positions it moved held in a map (the rest hold themselves).
    std::unordered_map<std::size_t, std::size_t> moved;
    auto at = [&](std::size_t i) {
      const auto found = moved.find(i);
      return found == moved.end() ? i : found->second;
    };
    kept.reserve(perBand);
    for (std::size_t i = 0; i < perBand; ++i) {
      // For n = 5 and perBand 2: if below(5) gives 3, index 3 is kept and moved[3] = 0. If
      // below(4) then gives 2, j is 3 again, so index 0 is kept. The result is {0, 3}. Position i
      // itself is never read again, so it needs no entry.
      const std::size_t j = i + random.below(n - i);
      const std::size_t here = at(i), there = at(j);
      moved[j] = here;
      kept.push_back(there);
    }
    std::sort(kept.begin(), kept.end());
  }
  return chosen;
}

std::vector<Pair> pairsByBand(const std::vector<std::vector<double>>& overlaps,
                              const std::vector<Band>& bands, std::size_t perBand,
                              Random& random) {
  // Ordered pairs: (i, j) and (j, i) are separate candidates, each with its own overlap. Within a
  // band, candidates are listed in row-major order, so the sorted picks keep that order, and the
  // output is grouped band by band.
  const int n = static_cast<int>(overlaps.size());
  std::vector<std::vector<Pair>> inBand(bands.size());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (const int b = bandOf(overlaps[i][j], bands); i != j && b >= 0)
        inBand[b].push_back({i, j, b, overlaps[i][j]});
  std::vector<std::size_t> sizes;
  for (const auto& pairs : inBand) sizes.push_back(pairs.size());
  std::vector<Pair> kept;
  const auto chosen = chooseInBands(sizes, perBand, random);
  for (std::size_t b = 0; b < bands.size(); ++b)
    for (std::size_t k : chosen[b]) kept.push_back(inBand[b][k]);
  return kept;
}

// Streams the n x n overlaps one row at a time through rowOf, and calls each for every ordered
// pair. Candidates are held only while their number stays below hold; past that, all held pairs
// are discarded and the chosen ones are found again in a second pass over rows. rowOf must give
// the same row both times, since positions depend on band order.
std::vector<Pair> pairsByBandStreamed(
    std::size_t count, const std::function<void(std::size_t, std::vector<double>&)>& rowOf,
    const std::function<void(std::size_t, std::size_t, double)>& each,
    const std::vector<Band>& bands, std::size_t perBand, Random& random, std::size_t hold) {
  const std::size_t bandCount = bands.size();
  std::vector<std::vector<std::size_t>> bySource(bandCount, std::vector<std::size_t>(count, 0));
  std::vector<std::size_t> sizes(bandCount, 0);
  std::vector<std::vector<Pair>> held(bandCount);
  std::size_t holding = 0;
  bool holdingAll = true;
  std::vector<double> row(count);
  for (std::size_t i = 0; i < count; ++i) {
    rowOf(i, row);
    for (std::size_t j = 0; j < count; ++j) {
      if (i == j) continue;
      each(i, j, row[j]);
      const int b = bandOf(row[j], bands);
      if (b < 0) continue;
      ++bySource[b][i];
      ++sizes[b];
      if (!holdingAll) continue;
      // At the limit, the current candidate is not held and everything already held is freed. With
      // hold 0, the first candidate in any band switches to the second pass.
      if (holding == hold) {
        holdingAll = false;
        std::vector<std::vector<Pair>>(bandCount).swap(held);
      } else {
        held[b].push_back({static_cast<int>(i), static_cast<int>(j), b, row[j]});
        ++holding;
      }
    }
  }
  const auto chosen = chooseInBands(sizes, perBand, random);
  std::vector<std::vector<Pair>> kept(bandCount);
  if (holdingAll) {
    for (std::size_t b = 0; b < bandCount; ++b)
      for (std::size_t k : chosen[b]) kept[b].push_back(held[b][k]);
  } else {
    // The chosen positions found again in their sources' rows.
    std::vector<std::size_t> next(bandCount, 0), before(bandCount, 0);
    for (std::size_t i = 0; i < count; ++i) {
      bool needed = false;
      for (std::size_t b = 0; b < bandCount; ++b)
        needed |= next[b] < chosen[b].size() && chosen[b][next[b]] < before[b] + bySource[b][i];
      if (needed) {
        rowOf(i, row);
        std::vector<std::size_t> position(before);
        for (std::size_t j = 0; j < count; ++j)
          if (const int b = bandOf(row[j], bands); i != j && b >= 0) {
            if (next[b] < chosen[b].size() && chosen[b][next[b]] == position[b]) {
              kept[b].push_back({static_cast<int>(i), static_cast<int>(j), b, row[j]});
              ++next[b];
            }
            ++position[b];
          }
      }
      for (std::size_t b = 0; b < bandCount; ++b) before[b] += bySource[b][i];
    }
  }
  // Band by band, in the same order as pairsByBand.
  std::vector<Pair> pairs;
  for (const auto& band : kept) pairs.insert(pairs.end(), band.begin(), band.end());
  return pairs;
}

// Each band is half-open [low, high), except that the last band also includes its high, so an
// overlap of 1.0 falls in a last band ending at 1. The first matching band wins. No match, or NaN,
// gives -1.
int bandOf(double overlap, const std::vector<Band>& bands) {
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const bool last = b + 1 == bands.size();
    if (overlap >= bands[b].low &&
        (overlap < bands[b].high || (last && overlap <= bands[b].high)))
      return static_cast<int>(b);
  }
  return -1;
}

}  // namespace icp::scan
