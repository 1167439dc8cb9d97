// icpbench-scan: rays against analytic scenes, the noise model, seeds, pairs and refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "../test_support.h"
#include "scan.h"

namespace icp::scan {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
constexpr double kPi = 3.14159265358979323846;

// A square of side 2 * half in the plane z = height, wound to face +z.
prepare::Mesh square(double half, double height) {
  prepare::Mesh m;
  m.vertices = {{-half, -half, height}, {half, -half, height}, {half, half, height},
                {-half, half, height}};
  m.triangles = {{0, 1, 2}, {0, 2, 3}};
  return m;
}

// A UV sphere of radius 1 about the origin, wound outward: its triangles
// lie within 1 - cos(pi / rings) of the unit sphere.
prepare::Mesh sphere(int rings, int segments) {
  prepare::Mesh m;
  for (int i = 0; i <= rings; ++i)
    for (int j = 0; j < segments; ++j) {
      const double theta = kPi * i / rings, phi = 2 * kPi * j / segments;
      m.vertices.emplace_back(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                              std::cos(theta));
    }
  auto at = [&](int i, int j) { return i * segments + (j % segments); };
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < segments; ++j) {
      if (i > 0) m.triangles.push_back({at(i, j), at(i + 1, j), at(i, j + 1)});
      if (i + 1 < rings) m.triangles.push_back({at(i, j + 1), at(i + 1, j), at(i + 1, j + 1)});
    }
  return m;
}

std::unique_ptr<Scene> build(const prepare::Mesh& mesh) {
  std::string error;
  auto scene = Scene::build(mesh, error);
  EXPECT_TRUE(scene) << error;
  return scene;
}

// A sensor at `eye` whose +z (camera) or +x (lidar) axis points at the origin.
Pose facingOrigin(const Vector3d& eye, Sensor::Kind kind) {
  const double radius = eye.norm();
  Pose p = viewsOnSphere(1, Vector3d::Zero(), 1, 2, kind, 1)[0];
  // Turn the drawn view onto `eye`: the frame's rotation about the origin.
  const Eigen::Quaterniond q = Eigen::Quaterniond::FromTwoVectors(p.t, eye / radius);
  p.R = q.toRotationMatrix() * p.R;
  p.t = eye;
  return p;
}

Sensor camera(int w, int h, double fov) {
  Sensor s;
  s.width = w;
  s.height = h;
  s.fovDegrees = fov;
  return s;
}

Sensor lidar(int beams, int steps, double low, double high) {
  Sensor s;
  s.kind = Sensor::Kind::Lidar;
  s.beams = beams;
  s.azimuthSteps = steps;
  s.lowestDegrees = low;
  s.highestDegrees = high;
  return s;
}

TEST(ScanSinCos, MatchesTheLibraryWithinUlps) {
  for (double x = -20; x <= 20; x += 0.0137) {
    double s, c;
    portableSinCos(x, s, c);
    EXPECT_NEAR(s, std::sin(x), 4e-16) << x;
    EXPECT_NEAR(c, std::cos(x), 4e-16) << x;
  }
}

// Every pixel of a camera looking straight down at a plane returns the
// point its pinhole ray meets, with the plane's normal toward the camera.
TEST(ScanRays, CameraPixelsMeetThePlaneWherePinholeGeometrySays) {
  const auto scene = build(square(100, 0));
  const Sensor s = camera(40, 30, 50);
  Pose pose;
  pose.t = Vector3d(0.3, -0.2, 5);
  pose.R = Eigen::AngleAxisd(kPi, Vector3d::UnitX()).toRotationMatrix();  // +z down
  ScanCounts counts;
  const Cloud cloud = scanMesh(*scene, s, pose, Noise(), 1, &counts);
  ASSERT_EQ(cloud.points.size(), 40u * 30u);
  EXPECT_EQ(counts.rays, 40u * 30u);
  const double focal = 20 / std::tan(25 * kPi / 180);
  for (int v = 0; v < 30; ++v)
    for (int u = 0; u < 40; ++u) {
      const Vector3d ray((u + 0.5 - 20) / focal, (v + 0.5 - 15) / focal, 1);
      const Vector3d expected = pose.t + 5 * (pose.R * ray);  // depth 5 along +z
      const std::size_t k = static_cast<std::size_t>(v) * 40 + u;
      EXPECT_LT((cloud.points[k] - expected).norm(), 1e-12) << u << ' ' << v;
      EXPECT_EQ(cloud.normals[k], Vector3d(0, 0, 1));
    }
  // Image x to the right and y down: the first pixel lies at -x, -y of the
  // camera, here at world -x and +y (the camera is turned about x).
  EXPECT_LT(cloud.points[0].x(), pose.t.x());
  EXPECT_GT(cloud.points[0].y(), pose.t.y());
}

// A lidar beside a unit sphere: exactly the rays whose analytic ray-sphere
// test says hit return, each on its beam's elevation and its azimuth, on
// the sphere within the tessellation, normal outward.
TEST(ScanRays, LidarRaysMeetTheSphereWhereTheyShould) {
  const int rings = 90, segments = 180;
  const auto scene = build(sphere(rings, segments));
  const Sensor s = lidar(16, 720, -25, 25);
  const Pose pose = facingOrigin(Vector3d(2.5, 0.4, 0.3), Sensor::Kind::Lidar);
  const Cloud cloud = scanMesh(*scene, s, pose, Noise(), 1);
  const double inner = std::cos(kPi / rings);  // every triangle lies beyond it
  std::size_t surely = 0, perhaps = 0;
  const std::vector<Vector3d> d = s.directions();
  for (std::size_t k = 0; k < d.size(); ++k) {
    const Vector3d dir = pose.R * d[k];
    // |t + s dir| = radius has a root s > 0 when the ray heads toward the
    // centre and its closest approach is inside.
    if (pose.t.dot(dir) >= 0) continue;
    const double closest = (pose.t - pose.t.dot(dir) * dir).norm();
    surely += closest < inner - 1e-9;
    perhaps += closest <= 1 + 1e-9;
  }
  EXPECT_GE(cloud.points.size(), surely);
  EXPECT_LE(cloud.points.size(), perhaps);
  EXPECT_GT(surely, 500u);
  for (std::size_t k = 0; k < cloud.points.size(); ++k) {
    const Vector3d& p = cloud.points[k];
    EXPECT_GE(p.norm(), inner - 1e-12);
    EXPECT_LE(p.norm(), 1 + 1e-12);
    EXPECT_GT(cloud.normals[k].dot(p.normalized()), std::cos(2 * kPi / segments));
    const Vector3d local = pose.R.transpose() * (p - pose.t).normalized();
    const double elevation = std::asin(local.z()) * 180 / kPi;
    const double beam = (25 - elevation) / (50.0 / 15);
    EXPECT_NEAR(beam, std::round(beam), 1e-9) << k;
    const double step = std::atan2(local.y(), local.x()) / (2 * kPi) * 720;
    EXPECT_NEAR(step, std::round(step), 1e-7) << k;
  }
}

// Range noise along the ray with sd a + b r^2: the standardised errors of
// many returns from a plane have mean 0 and sd 1, and each point stays on its ray.
TEST(ScanNoise, RangeErrorsFollowTheModel) {
  const auto scene = build(square(100, 0));
  Pose pose;
  pose.t = Vector3d(0, 0, 4);
  pose.R = Eigen::AngleAxisd(kPi, Vector3d::UnitX()).toRotationMatrix();
  Noise noise;
  noise.sigmaConstant = 0.002;
  noise.sigmaQuadratic = 0.001;
  const Cloud cloud = scanMesh(*scene, camera(300, 300, 90), pose, noise, 7);
  ASSERT_EQ(cloud.points.size(), 90000u);
  double sum = 0, squares = 0;
  for (const Vector3d& p : cloud.points) {
    const Vector3d ray = (p - pose.t).normalized();
    const double truth = 4 / -ray.z();  // where the ray meets z = 0
    const double error = (p - pose.t).norm() - truth;
    const double z = error / (0.002 + 0.001 * truth * truth);
    sum += z;
    squares += z * z;
  }
  const double n = 90000, mean = sum / n, sd = std::sqrt(squares / n - mean * mean);
  EXPECT_LT(std::abs(mean), 4 / std::sqrt(n));
  EXPECT_NEAR(sd, 1, 0.02);
}

// Returns seen at more than the largest incidence are dropped: on a sphere,
// what is kept lies within it (up to the tessellation), and the rim is gone.
TEST(ScanNoise, SteepReturnsDropped) {
  const auto scene = build(sphere(90, 180));
  const Pose pose = facingOrigin(Vector3d(0, 0, 4), Sensor::Kind::Camera);
  Noise noise;
  noise.maxIncidenceDegrees = 60;
  ScanCounts counts;
  const Cloud cloud = scanMesh(*scene, camera(120, 120, 40), pose, noise, 1, &counts);
  ASSERT_GT(counts.steep, 100u);
  EXPECT_EQ(cloud.points.size() + counts.steep, counts.hits);
  double steepest = 0;
  for (const Vector3d& p : cloud.points)
    steepest = std::max(steepest, std::acos(p.normalized().dot((pose.t - p).normalized())));
  EXPECT_LT(steepest * 180 / kPi, 62);
  EXPECT_GT(steepest * 180 / kPi, 57);
}

// Spurious returns: uniform ones replace about the fraction asked, spread
// over their rays from the sensor to the far side of the bounding sphere;
// mixed ones lie between a foreground edge and the surface behind it.
TEST(ScanNoise, SpuriousReturns) {
  Pose pose;
  pose.t = Vector3d(0, 0, 4);
  pose.R = Eigen::AngleAxisd(kPi, Vector3d::UnitX()).toRotationMatrix();
  {
    const auto scene = build(square(1, 0));
    Noise noise;
    noise.spuriousFraction = 0.2;
    ScanCounts counts;
    const Cloud cloud = scanMesh(*scene, camera(100, 100, 20), pose, noise, 3, &counts);
    const double reach = 4 + std::sqrt(2.0);  // the bounding sphere's far side
    std::size_t off = 0;
    double sum = 0;
    for (const Vector3d& p : cloud.points)
      if (std::abs(p.z()) > 1e-12) {
        ++off;
        const double along = (p - pose.t).norm();
        EXPECT_LE(along, reach);
        sum += along / reach;
      }
    EXPECT_EQ(off, counts.spurious);
    const double n = static_cast<double>(cloud.points.size()), f = off / n;
    EXPECT_NEAR(f, 0.2, 4 * std::sqrt(0.2 * 0.8 / n));
    EXPECT_NEAR(sum / off, 0.5, 4 * std::sqrt(1.0 / 12 / off));
  }
  {
    // A narrow strip at z = 1 over a wide floor at z = 0: mixed pixels only
    // beside the strip's edges, between the two surfaces.
    prepare::Mesh mesh = square(3, 0);
    const prepare::Mesh strip = square(0.3, 1);
    for (const Vector3d& v : strip.vertices) mesh.vertices.push_back(v);
    for (const auto& t : strip.triangles) mesh.triangles.push_back({t[0] + 4, t[1] + 4, t[2] + 4});
    const auto scene = build(mesh);
    Noise noise;
    noise.spuriousFraction = 1;
    noise.spuriousKind = Noise::Spurious::Mixed;
    ScanCounts counts;
    const Cloud cloud = scanMesh(*scene, camera(100, 100, 40), pose, noise, 5, &counts);
    std::size_t between = 0;
    for (const Vector3d& p : cloud.points) {
      if (std::abs(p.z()) < 1e-12 || std::abs(p.z() - 1) < 1e-12) continue;
      ++between;
      // Between the strip (z = 1) and the floor (z = 0) in range: beyond the
      // strip on its own ray, short of a neighbouring ray's floor range
      // (which on this ray reaches a little below the floor).
      const Vector3d ray = (p - pose.t).normalized();
      const double range = (p - pose.t).norm();
      EXPECT_GT(range, 3 / -ray.z());
      EXPECT_LT(range, 4 / -ray.z() * 1.01);
      // On a ray that met the strip within a pixel or so of its edge.
      const Vector3d atStrip = pose.t + (p - pose.t) * (3 / (pose.t.z() - p.z()));
      EXPECT_NEAR(std::max(std::abs(atStrip.x()), std::abs(atStrip.y())), 0.3, 0.03);
    }
    EXPECT_EQ(between, counts.spurious);
    EXPECT_GT(between, 40u);
  }
}

// A camera looking straight down at the square of half-side 1 (z = 0) from
// (0.3, -0.2, 5), every length times `scale`: whatever the scale, exactly the
// pixels whose pinhole ray meets the square return, where the ray meets it,
// as at unit size (no ray passes within 1e-3 of an edge).
TEST(ScanScale, ExtremeSizesReturnWhatPinholeGeometrySays) {
  const Sensor s = camera(40, 30, 50);
  const double focal = 20 / std::tan(25 * kPi / 180);
  for (const double scale : {1e-30, 1e-20, 1e-15, 1e-5, 1.0, 1e5, 1e10, 1e15, 1e20, 1e30}) {
    SCOPED_TRACE(scale);
    prepare::Mesh mesh = square(1, 0);
    for (Vector3d& v : mesh.vertices) v *= scale;
    const auto scene = build(mesh);
    ASSERT_TRUE(scene);
    Pose pose;
    pose.t = Vector3d(0.3, -0.2, 5) * scale;
    pose.R = Eigen::AngleAxisd(kPi, Vector3d::UnitX()).toRotationMatrix();  // +z down
    const Cloud cloud = scanMesh(*scene, s, pose, Noise(), 1);
    std::size_t k = 0;
    for (int v = 0; v < 30; ++v)
      for (int u = 0; u < 40; ++u) {
        const Vector3d ray((u + 0.5 - 20) / focal, (v + 0.5 - 15) / focal, 1);
        const Vector3d expected = (Vector3d(0.3, -0.2, 5) + 5 * (pose.R * ray)) * scale;
        const double edge = std::max(std::abs(expected.x()), std::abs(expected.y())) / scale;
        ASSERT_GT(std::abs(edge - 1), 1e-3);
        if (edge > 1) continue;
        ASSERT_LT(k, cloud.points.size());
        EXPECT_LT((cloud.points[k] - expected).norm(), 1e-12 * scale) << u << ' ' << v;
        EXPECT_EQ(cloud.normals[k], Vector3d(0, 0, 1));
        ++k;
      }
    EXPECT_EQ(k, cloud.points.size());
    EXPECT_GT(k, 200u);
  }
  // Beyond what double precision squares, refused with the reason.
  for (const double scale : {1e-120, 1e120, 0.0}) {
    prepare::Mesh mesh = square(1, 0);
    for (Vector3d& v : mesh.vertices) v *= scale;
    std::string error;
    EXPECT_FALSE(Scene::build(mesh, error)) << scale;
    EXPECT_NE(error.find("bounding-box diagonal"), std::string::npos) << error;
  }
}

// Rays from a sensor far away, aimed in double precision at points of the
// square 0.01 inside its edges and 0.01 outside: the first hit where aimed,
// the others miss, up to the farthest sensor the scanner takes.
TEST(ScanFar, RaysFromAFarSensorMeetTheMeshWhereAimed) {
  const auto scene = build(square(1, 0));
  const double diagonal = 2 * std::sqrt(2.0);
  const Vector3d inside[] = {{0.99, 0.99, 0}, {-0.99, 0.3, 0}, {0.2, -0.99, 0}, {0, 0, 0}};
  const Vector3d outside[] = {{1.01, 0.5, 0}, {-0.5, -1.01, 0}, {-1.01, 1.01, 0}};
  for (const double away : {10.0, 1e3, 1e6, 1e8, 0.99 * kFarthestSensor * diagonal}) {
    SCOPED_TRACE(away);
    const Vector3d o = away * Vector3d(0.6, 0.48, 0.64) + Vector3d(0.1, -0.3, 0);
    for (const Vector3d& p : inside) {
      const Vector3d d = (p - o).normalized();
      double range;
      ASSERT_GE(scene->intersect(o, d, std::numeric_limits<double>::infinity(), range), 0) << p;
      EXPECT_LT((o + range * d - p).norm(), 1e-6) << p;
    }
    for (const Vector3d& p : outside) {
      double range;
      EXPECT_EQ(scene->intersect(o, (p - o).normalized(), 1e300, range), -1) << p;
    }
  }
  // Farther, no ray is cast (the program refuses such a sensor).
  double range;
  const Vector3d o(0, 0, 2 * kFarthestSensor * diagonal);
  EXPECT_EQ(scene->intersect(o, Vector3d(0, 0, -1), 1e300, range), -1);
}

// Estimated normals against the analytic ones: a plane seen from above and
// a finely tessellated unit sphere, with range noise of sd sigma. The
// normal of k + 1 points spread over a disc of radius r with noise sigma
// along it tilts by about sigma / (sqrt(k + 1) r / 2) about each axis
// (r / 2 the spread per axis): the RMS angle stays below 1.5 times that
// (plus the facets' 1 degree on the sphere), the largest below 6 times.
TEST(ScanNormals, EstimatesWithinTheNoisesAngleOfTheSurface) {
  const double sigma = 0.002;
  const int k = 20;
  Noise noise;
  noise.sigmaConstant = sigma;
  noise.maxIncidenceDegrees = 60;
  struct Case {
    const char* what;
    prepare::Mesh mesh;
    Vector3d eye;
    double spacing;  // between neighbouring returns on the surface, about
    double facets;   // the facets' angle to the smooth surface, radians
  } cases[] = {
      {"plane", square(100, 0), {0, 0, 4}, 2 * 4 * std::tan(kPi / 6) / 100, 0},
      {"sphere", sphere(180, 360), {0, 0, 4}, 2 * 3 * std::tan(kPi / 9) / 100, kPi / 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto scene = build(c.mesh);
    const Pose pose = facingOrigin(c.eye, Sensor::Kind::Camera);
    Cloud cloud = scanMesh(*scene, camera(100, 100, c.facets > 0 ? 40 : 60), pose, noise, 3);
    ASSERT_GT(cloud.points.size(), 2000u);
    estimateNormals(cloud, pose.t, k);
    const double r = c.spacing * std::sqrt((k + 1) / kPi);
    const double expected = std::sqrt(2.0) * sigma / (std::sqrt(k + 1.0) * r / 2);
    double squares = 0, largest = 0;
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
      const Vector3d& p = cloud.points[i];
      const Vector3d truth = c.facets > 0 ? Vector3d(p.normalized()) : Vector3d(0, 0, 1);
      ASSERT_NEAR(cloud.normals[i].norm(), 1, 1e-12);
      const double angle = std::acos(std::min(1.0, cloud.normals[i].dot(truth)));
      squares += angle * angle;
      largest = std::max(largest, angle);
    }
    const double rms = std::sqrt(squares / cloud.points.size());
    EXPECT_LT(rms, 1.5 * expected + c.facets) << "expected about " << expected;
    EXPECT_LT(largest, 6 * expected + c.facets);
  }
}

// Every estimated normal faces its sensor, on both sides of a surface:
// a lidar outside a sphere and a camera inside it.
TEST(ScanNormals, EveryEstimateFacesItsSensor) {
  const auto scene = build(sphere(30, 60));
  Noise noise;
  noise.sigmaConstant = 0.01;
  noise.spuriousFraction = 0.05;
  const Pose outside = facingOrigin(Vector3d(2, 1, 0.5), Sensor::Kind::Lidar);
  Pose inside;
  inside.t = Vector3d(0.1, 0.2, -0.1);
  for (const auto& [pose, sensor] : {std::pair<Pose, Sensor>{outside, lidar(16, 360, -30, 30)},
                                     std::pair<Pose, Sensor>{inside, camera(60, 60, 90)}}) {
    Cloud cloud = scanMesh(*scene, sensor, pose, noise, 4);
    ASSERT_GT(cloud.points.size(), 500u);
    estimateNormals(cloud, pose.t, 10);
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
      EXPECT_GT(cloud.normals[i].dot(pose.t - cloud.points[i]), 0) << i;
  }
}

// The pairs kept per band, drawn on the bands' sizes alone, are those of a
// partial Fisher-Yates shuffle of every pair in the band (the draw made when
// all were held in memory), for bands smaller than, equal to and larger
// than the number kept.
TEST(ScanPairs, ChoiceOnSizesAloneIsTheShuffleOfThePairs) {
  const std::vector<std::size_t> sizes = {0, 1, 3, 4, 5, 17, 1000, 100000};
  for (const std::size_t perBand : {std::size_t(0), std::size_t(1), std::size_t(4), std::size_t(9)}) {
    icp::Random a(42 + perBand), b(42 + perBand);
    const auto chosen = chooseInBands(sizes, perBand, a);
    ASSERT_EQ(chosen.size(), sizes.size());
    for (std::size_t band = 0; band < sizes.size(); ++band) {
      std::vector<std::size_t> all(sizes[band]);
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
      if (perBand > 0 && all.size() > perBand) {
        for (std::size_t i = 0; i < perBand; ++i) std::swap(all[i], all[i + b.below(all.size() - i)]);
        all.resize(perBand);
        std::sort(all.begin(), all.end());
      }
      EXPECT_EQ(chosen[band], all) << "band " << band << ", " << perBand << " per band";
    }
    EXPECT_EQ(a.next(), b.next());  // the same number of draws
  }
}

// Overlaps streamed one source at a time give the pairs the whole matrix
// gives, whether every pair of the bands is held, some or none (the chosen
// sources' rows then asked for again), and show every pair once, in order.
TEST(ScanPairs, StreamedOverlapsKeepThePairsOfTheWholeMatrix) {
  const std::size_t n = 25;
  icp::Random draw(7);
  std::vector<std::vector<double>> overlaps(n, std::vector<double>(n, 1.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j) overlaps[i][j] = i == 3 || j == 3 ? -1 : draw.uniform() * 1.2 - 0.1;
  overlaps[1][2] = 0.5;  // on a band's edge
  overlaps[2][1] = 1.0;
  const std::vector<Band> bands = {{0.25, 0.5}, {0.5, 0.75}, {0.75, 1}};
  for (const std::size_t perBand : {std::size_t(0), std::size_t(3), std::size_t(1000)})
    for (const std::size_t hold : {std::size_t(0), std::size_t(40), std::size_t(1) << 40}) {
      SCOPED_TRACE(std::to_string(perBand) + " per band, holding " + std::to_string(hold));
      icp::Random a(11), b(11);
      const std::vector<Pair> expected = pairsByBand(overlaps, bands, perBand, a);
      std::size_t rows = 0, shown = 0;
      const std::vector<Pair> streamed = pairsByBandStreamed(
          n,
          [&](std::size_t i, std::vector<double>& row) {
            ++rows;
            for (std::size_t j = 0; j < n; ++j) row[j] = i == j ? 1e300 : overlaps[i][j];
          },
          [&](std::size_t i, std::size_t j, double o) {
            EXPECT_EQ(shown / (n - 1), i);
            EXPECT_EQ(o, overlaps[i][j]);
            ++shown;
          },
          bands, perBand, b, hold);
      EXPECT_EQ(shown, n * (n - 1));
      ASSERT_EQ(streamed.size(), expected.size());
      for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(streamed[k].source, expected[k].source) << k;
        EXPECT_EQ(streamed[k].target, expected[k].target) << k;
        EXPECT_EQ(streamed[k].band, expected[k].band) << k;
        EXPECT_EQ(streamed[k].overlap, expected[k].overlap) << k;
      }
      EXPECT_GT(expected.size(), 0u);
      if (hold > n * n) {
        EXPECT_EQ(rows, n);
      } else if (hold == 0 && perBand == 3) {
        EXPECT_GT(rows, n);
      }
    }
}

bool sameCloud(const Cloud& a, const Cloud& b) {
  return a.points == b.points && a.normals == b.normals;
}

TEST(ScanSeed, SameSeedSameScanOtherSeedOther) {
  const auto scene = build(sphere(40, 80));
  const std::vector<Pose> views = viewsOnSphere(3, Vector3d::Zero(), 3, 2, Sensor::Kind::Lidar, 9);
  EXPECT_EQ(views[2].t, viewsOnSphere(3, Vector3d::Zero(), 3, 2, Sensor::Kind::Lidar, 9)[2].t);
  EXPECT_NE(views[2].t, viewsOnSphere(3, Vector3d::Zero(), 3, 2, Sensor::Kind::Lidar, 8)[2].t);
  for (const Pose& p : views) {
    EXPECT_EQ(rigidityProblem(p.matrix()), "");
    EXPECT_NEAR(p.t.norm(), 3, 1e-12);
    EXPECT_LT((p.R.col(0) + p.t.normalized()).norm(), 1e-12);  // lidar +x at the centre
  }
  Noise noise;
  noise.sigmaConstant = 0.01;
  noise.spuriousFraction = 0.1;
  const Sensor s = lidar(16, 360, -30, 30);
  const Cloud a = scanMesh(*scene, s, views[0], noise, 11);
  EXPECT_TRUE(sameCloud(a, scanMesh(*scene, s, views[0], noise, 11)));
  EXPECT_FALSE(sameCloud(a, scanMesh(*scene, s, views[0], noise, 12)));
}

// ---------------------------------------------------------------- the program

struct ScanRun {
  int status;
  std::string err;
};

// `limit`: the address space allowed, in KiB (0: no limit).
ScanRun runScan(const fs::path& dir, const std::string& args, long limit = 0) {
  const std::string cmd = "cd '" + dir.string() + "' && " +
                          (limit > 0 ? "ulimit -v " + std::to_string(limit) + " && " : "") + "'" +
                          ICPBENCH_SCAN_EXE "' " + args + " > /dev/null 2> .stderr";
  const int raw = std::system(cmd.c_str());
  ScanRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::readFile(dir / ".stderr")};
  fs::remove(dir / ".stderr");
  return r;
}

void writeObj(const fs::path& path, const prepare::Mesh& mesh) {
  std::ofstream out(path);
  out.precision(17);
  for (const Vector3d& v : mesh.vertices) out << "v " << v.x() << ' ' << v.y() << ' ' << v.z() << '\n';
  for (const auto& t : mesh.triangles)
    out << "f " << t[0] + 1 << ' ' << t[1] + 1 << ' ' << t[2] + 1 << '\n';
}

std::vector<std::vector<double>> readRows(const fs::path& path, int skip) {
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<double> row;
    std::string word;
    for (int k = 0; words >> word; ++k)
      if (k >= skip) row.push_back(std::stod(word));
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

Matrix4d readMatrix(const fs::path& path) {
  const auto rows = readRows(path, 0);
  Matrix4d H;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) H(i, j) = rows.at(i).at(j);
  return H;
}

// Scans of a sphere written in their sensor frames: each pose file takes
// its scan onto the sphere within the noise, so pose_j^-1 pose_i maps scan
// i into scan j's frame. In the world frame the problem file's pairs have
// the overlap it claims, and each misplacement is rigid with the angle asked
// about the source's centroid and the shift asked.
TEST(ScanProgram, PosesAndProblemsHoldTheTruth) {
  TempDir dir;
  writeObj(dir.path() / "sphere.obj", sphere(60, 120));
  const double sigma = 0.002, inner = std::cos(kPi / 60);
  ScanRun r = runScan(dir.path(),
                      "--lidar 24x720 --vfov -30:30 --views 4 --distance 3 --sigma 0.002 "
                      "--frame sensor --seed 5 sphere.obj sensor");
  ASSERT_EQ(r.status, 0) << r.err;
  for (int k = 0; k < 4; ++k) {
    const std::string name = "sensor/scan-0" + std::to_string(k);
    const Matrix4d H = readMatrix(dir.path() / (name + ".pose.txt"));
    EXPECT_EQ(rigidityProblem(H), "");
    EXPECT_NEAR((H.topRightCorner<3, 1>().norm()), 3, 1e-12);
    const auto rows = readRows(dir.path() / (name + ".xyz"), 0);
    ASSERT_GT(rows.size(), 300u);
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), 6u);
      const Vector3d p = H.topLeftCorner<3, 3>() * Vector3d(row[0], row[1], row[2]) +
                         H.topRightCorner<3, 1>();
      EXPECT_GT(p.norm(), inner - 5 * sigma);
      EXPECT_LT(p.norm(), 1 + 5 * sigma);
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "sensor" / "problems.txt"));

  r = runScan(dir.path(),
              "--lidar 24x720 --vfov -30:30 --views 4 --distance 3 --sigma 0.002 --seed 5 "
              "--rotations 10,40 --translations 0.1 --bands 0:0.5,0.5:1 sphere.obj world");
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(dir.path() / "world" / "problems.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("id source target overlap t1", 0), 0u);
  int problems = 0;
  const double diagonal = 2 * std::sqrt(3.0);  // the sphere's bounding box: [-1, 1]^3
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, source, target;
    double overlap;
    Eigen::Matrix<double, 3, 4> T;
    words >> id >> source >> target >> overlap;
    for (int k = 0; k < 12; ++k) words >> T(k / 4, k % 4);
    ASSERT_TRUE(words) << line;
    ++problems;
    const auto s = readRows(dir.path() / "world" / source, 0);
    const auto t = readRows(dir.path() / "world" / target, 0);
    // The overlap by brute force: the nearest target point within 3 D, the
    // source point within D of its tangent plane.
    const double D = 0.01 * diagonal;
    std::size_t close = 0;
    Vector3d centroid = Vector3d::Zero();
    for (const auto& p : s) {
      const Vector3d a(p[0], p[1], p[2]);
      centroid += a;
      double nearest = 1e300, offPlane = 0;
      for (const auto& q : t) {
        const Vector3d b(q[0], q[1], q[2]);
        if ((a - b).norm() < nearest) {
          nearest = (a - b).norm();
          offPlane = std::abs(Vector3d(q[3], q[4], q[5]).dot(a - b));
        }
      }
      close += nearest <= 3 * D && offPlane <= D;
    }
    centroid /= static_cast<double>(s.size());
    EXPECT_NEAR(overlap, static_cast<double>(close) / s.size(), 5e-5) << id;
    const Matrix3d R = T.leftCols<3>();
    EXPECT_EQ(rigidityProblem((Matrix4d() << T, 0, 0, 0, 1).finished()), "");
    const double angle = std::acos(std::min(1.0, (R.trace() - 1) / 2)) * 180 / kPi;
    EXPECT_NEAR(angle, id.find("-r10-") != std::string::npos ? 10 : 40, 1e-9) << id;
    EXPECT_NEAR((R * centroid + T.col(3) - centroid).norm(), 0.1 * diagonal, 1e-12) << id;
  }
  EXPECT_GT(problems, 0);
}

// What the program refuses, with its message, writing nothing.
TEST(ScanProgram, RefusesMalformedMeshesAndPoses) {
  TempDir dir;
  writeObj(dir.path() / "sphere.obj", sphere(10, 20));
  test::writeFile(dir.path() / "points.ply",
                  "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                  "property float z\nend_header\n0 0 0\n1 0 0\n0 1 0\n");
  const std::string pose = "1 0 0 0  0 1 0 0  0 0 1 5  0 0 0 1\n";
  struct Case {
    const char* what;
    std::string poses;  // written to poses.txt when not empty
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"no triangles", "", "--views 2 points.ply out", 1, "no triangles"},
      {"scaled", pose + "2 0 0 0  0 2 0 0  0 0 2 5  0 0 0 1\n", "--poses poses.txt sphere.obj out",
       1, "pose 2 (ending on line 2): not rigid: det R = 8"},
      {"reflection", "-1 0 0 0  0 1 0 0  0 0 1 5  0 0 0 1\n", "--poses poses.txt sphere.obj out", 1,
       "not rigid: det R = -1"},
      {"sheared", "1 1e-5 0 0  0 1 0 0  0 0 1 5  0 0 0 1\n", "--poses poses.txt sphere.obj out", 1,
       "not rigid"},
      {"not finite", "1 0 0 nan  0 1 0 0  0 0 1 5  0 0 0 1\n", "--poses poses.txt sphere.obj out",
       1, "pose 1 (ending on line 1): not finite"},
      {"infinite", "1 0 0 inf  0 1 0 0  0 0 1 5  0 0 0 1\n", "--poses poses.txt sphere.obj out", 1,
       "not finite"},
      {"last row", "1 0 0 0  0 1 0 0  0 0 1 5  0 0 1 1\n", "--poses poses.txt sphere.obj out", 1,
       "the last row is not 0 0 0 1"},
      {"cut short", pose + "1 0 0\n", "--poses poses.txt sphere.obj out", 1,
       "pose 2 has 3 of its 16 numbers"},
      {"text", "1 0 0 x\n", "--poses poses.txt sphere.obj out", 1, "line 1: 'x' is not a number"},
      {"inside", "1 0 0 0.1  0 1 0 0  0 0 1 0  0 0 0 1\n", "--poses poses.txt sphere.obj out", 1,
       "inside the mesh's bounding box"},
      {"near", "", "--views 3 --distance 0.5 sphere.obj out", 1, "inside the mesh's bounding box"},
      {"far", "", "--views 2 --distance 1e20 sphere.obj out", 1,
       "sensor 1 is 1e+20 from the mesh's centre"},
      {"far pose", pose + "1 0 0 0  0 1 0 1e20  0 0 1 0  0 0 0 1\n",
       "--poses poses.txt sphere.obj out", 1, "sensor 2 is 1e+20 from the mesh's centre"},
      {"normals", "", "--views 2 --normals estimated:2 sphere.obj out", 2,
       "--normals takes exact, estimated or estimated:K"},
      {"both placements", pose, "--views 2 --poses poses.txt sphere.obj out", 2,
       "give one of --views K and --poses FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.poses.empty()) test::writeFile(dir.path() / "poses.txt", c.poses);
    const ScanRun r = runScan(dir.path(), "--camera 8x8 " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
  // Inside, when asked: the sensor at the centre sees the sphere from within.
  test::writeFile(dir.path() / "poses.txt", "1 0 0 0  0 1 0 0  0 0 1 0  0 0 0 1\n");
  const ScanRun r = runScan(
      dir.path(), "--camera 8x8 --normals exact --allow-inside --poses poses.txt sphere.obj out");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto rows = readRows(dir.path() / "out" / "scan-00.xyz", 0);
  EXPECT_EQ(rows.size(), 64u);
  // Seen from within, the outward-wound triangles' normals turn inward, toward the sensor.
  for (const auto& row : rows)
    EXPECT_LT(Vector3d(row[3], row[4], row[5]).dot(Vector3d(row[0], row[1], row[2])), -0.9);
}

// Many views: what the scans, the overlaps and the pairs would need in
// memory is bounded before anything is written (under a limit of 1 GB of
// address space the program used to write every scan, then abort); and an
// allocation that fails anyway is reported.
TEST(ScanProgram, ManyViewsAreBoundedBeforeAnyOutput) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its shadow memory beyond any address-space limit";
#endif
  TempDir dir;
  writeObj(dir.path() / "sphere.obj", sphere(10, 20));
  const struct {
    const char* what;
    std::string args;
    std::string message;
  } cases[] = {
      {"returns", "--camera 100x100 --views 20000 sphere.obj out",
       "could return 2e+08 points, more than the 1e+08"},
      {"pairs", "--camera 1x1 --views 20000 sphere.obj out",
       "up to 3.9998e+08 pairs of scans could make problems"},
      {"pairs per band", "--camera 1x1 --views 20000 --pairs-per-band 5000000 sphere.obj out",
       "up to 1.5e+07 pairs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScanRun r = runScan(dir.path(), c.args, 1 << 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
  // Every ray of a 4000x4000 camera inside the sphere returns: 16 million
  // points do not fit in 600 MB.
  test::writeFile(dir.path() / "poses.txt", "1 0 0 0  0 1 0 0  0 0 1 0  0 0 0 1\n");
  const ScanRun r = runScan(
      dir.path(), "--camera 4000x4000 --allow-inside --poses poses.txt sphere.obj out", 600000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("icpbench-scan: not enough memory"), std::string::npos) << r.err;
}

// Without options: estimated normals, each facing its sensor, and the
// misplacements 10, 30, 60 and 90 degrees by 0.05 and 0.25 diagonals, two
// draws of each, every one rigid with its angle and shift.
TEST(ScanProgram, DefaultsEstimateNormalsAndSpreadTheMisplacements) {
  TempDir dir;
  writeObj(dir.path() / "sphere.obj", sphere(30, 60));
  const ScanRun r =
      runScan(dir.path(), "--lidar 16x360 --views 3 --sigma 0.005 --bands 0:1 sphere.obj out");
  ASSERT_EQ(r.status, 0) << r.err;
  // The same returns with the triangles' normals: only the normals differ.
  ASSERT_EQ(runScan(dir.path(), "--lidar 16x360 --views 3 --sigma 0.005 --bands 0:1 --normals "
                                "exact sphere.obj exact")
                .status,
            0);
  for (int k = 0; k < 3; ++k) {
    const std::string name = "out/scan-0" + std::to_string(k);
    const Vector3d sensor = readMatrix(dir.path() / (name + ".pose.txt")).topRightCorner<3, 1>();
    const auto rows = readRows(dir.path() / (name + ".xyz"), 0);
    ASSERT_GT(rows.size(), 100u);
    for (const auto& row : rows) {
      const Vector3d p(row[0], row[1], row[2]), n(row[3], row[4], row[5]);
      EXPECT_GT(n.dot(sensor - p), 0);
      EXPECT_NEAR(n.norm(), 1, 1e-12);
    }
    const auto exact = readRows(dir.path() / "exact" / ("scan-0" + std::to_string(k) + ".xyz"), 0);
    ASSERT_EQ(exact.size(), rows.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(rows[i][c], exact[i][c]);
      differ += Vector3d(rows[i][3], rows[i][4], rows[i][5]) !=
                Vector3d(exact[i][3], exact[i][4], exact[i][5]);
    }
    EXPECT_GT(differ, rows.size() / 2);
  }
  std::ifstream in(dir.path() / "out" / "problems.txt");
  std::string line;
  std::getline(in, line);
  std::map<std::string, int> levels;
  const double diagonal = 2 * std::sqrt(3.0);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, source, target;
    double overlap;
    Eigen::Matrix<double, 3, 4> T;
    words >> id >> source >> target >> overlap;
    for (int k = 0; k < 12; ++k) words >> T(k / 4, k % 4);
    ASSERT_TRUE(words) << line;
    const std::size_t r = id.find("-r"), t = id.find("-t"), m = id.rfind('-');
    ASSERT_TRUE(r != std::string::npos && t > r && m > t) << id;
    const double degrees = std::stod(id.substr(r + 2, t - r - 2));
    const double shift = std::stod(id.substr(t + 2, m - t - 2));
    ++levels[id.substr(r)];
    const Matrix3d R = T.leftCols<3>();
    EXPECT_EQ(rigidityProblem((Matrix4d() << T, 0, 0, 0, 1).finished()), "");
    EXPECT_NEAR(std::acos(std::min(1.0, (R.trace() - 1) / 2)) * 180 / kPi, degrees, 1e-6) << id;
    // Turned about the source's centroid, then shifted.
    Vector3d centroid = Vector3d::Zero();
    const auto points = readRows(dir.path() / "out" / source, 0);
    for (const auto& p : points) centroid += Vector3d(p[0], p[1], p[2]);
    centroid /= static_cast<double>(points.size());
    EXPECT_NEAR((R * centroid + T.col(3) - centroid).norm(), shift * diagonal, 1e-9) << id;
  }
  std::map<std::string, int> expected;
  for (const char* degrees : {"10", "30", "60", "90"})
    for (const char* shift : {"0.05", "0.25"})
      for (const char* draw : {"1", "2"})
        expected[std::string("-r") + degrees + "-t" + shift + "-" + draw] = 6;  // 6 ordered pairs
  EXPECT_EQ(levels, expected);
}

// Overlaps measure the true surface: the estimated normals a scan carries
// (noisy where the points are) must not change the overlaps, and so the pairs
// and bands, of the problems (they used to: 0.0955 where the truth is 0.1).
TEST(ScanProgram, OverlapsDoNotDependOnTheNormalsWritten) {
  TempDir dir;
  writeObj(dir.path() / "sphere.obj", sphere(30, 60));
  for (const char* normals : {"exact", "estimated"})
    ASSERT_EQ(runScan(dir.path(), std::string("--lidar 16x360 --views 3 --sigma 0.01 "
                                              "--overlap-distance 0.01 --normals ") +
                                      normals + " sphere.obj " + normals)
                  .status,
              0);
  for (const char* file : {"overlaps.txt", "problems.txt"})
    EXPECT_EQ(test::readFile(dir.path() / "estimated" / file),
              test::readFile(dir.path() / "exact" / file))
        << file;
}

// A view that sees nothing of the mesh is reported and makes no problem
// (its centroid, about which a source is turned, does not exist).
TEST(ScanProgram, AViewSeeingNothingMakesNoProblem) {
  TempDir dir;
  writeObj(dir.path() / "sphere.obj", sphere(10, 20));
  // Both cameras at z = 5; the first looks down at the sphere, the second up, away from it.
  test::writeFile(dir.path() / "poses.txt",
                  "1 0 0 0  0 -1 0 0  0 0 -1 5  0 0 0 1\n1 0 0 0  0 1 0 0  0 0 1 5  0 0 0 1\n");
  const ScanRun r = runScan(dir.path(), "--camera 16x16 --poses poses.txt --bands 0:1 sphere.obj out");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("scan 1 sees nothing of the mesh"), std::string::npos) << r.err;
  EXPECT_GT(readRows(dir.path() / "out" / "scan-00.xyz", 0).size(), 10u);
  EXPECT_TRUE(readRows(dir.path() / "out" / "scan-01.xyz", 0).empty());
  EXPECT_EQ(test::readFile(dir.path() / "out" / "problems.txt"),
            "id source target overlap t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12\n");
}

// The bundled benchmark's script remakes the committed problem file from
// the committed meshes, byte for byte, and every problem names scans it made.
TEST(ScanBenchmark, ScriptRemakesTheCommittedProblems) {
  TempDir dir;
  const std::string cmd = "ICPBENCH_SCAN='" ICPBENCH_SCAN_EXE "' '" ICPBENCH_BENCHMARK_DIR
                          "/make-scans.sh' '" + dir.path().string() + "' 2> '" +
                          (dir.path() / "err").string() + "'";
  const int raw = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << test::readFile(dir.path() / "err");
  const std::string made = test::readFile(dir.path() / "problems.txt");
  EXPECT_EQ(made, test::readFile(fs::path(ICPBENCH_BENCHMARK_DIR) / "problems.txt"));
  std::istringstream lines(made);
  std::string line, id, source, target;
  std::getline(lines, line);
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream(line) >> id >> source >> target;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / source)) << source;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / target)) << target;
    ++count;
  }
  EXPECT_GE(count, 100);
}

// icpbench registers a generated pair of bunny scans: the source misplaced
// as a problem says, the target as the model; the truth is the identity.
// The pair overlaps by some two thirds: the closest 60 % of the pairs
// enter each step (without rejection pl2 settles 6 degrees off).
TEST(ScanProgram, IcpbenchRegistersAGeneratedPair) {
  TempDir dir;
  const test::RunResult help = test::runIcpbench(dir.path(), "--help");
  if (help.out.find("--model") == std::string::npos || help.out.find("--init") == std::string::npos)
    GTEST_SKIP() << "this icpbench reads no --model and --init: a scanned pair cannot be its input";
  const ScanRun r = runScan(dir.path(),
                            "--camera 120x90 --fov 50 --views 4 --seed 2 --rotations 5 "
                            "--translations 0.02 --draws 1 --normals exact --bands 0.6:1 "
                            "--pairs-per-band 1 '" +
                                std::string(ICPBENCH_BENCHMARK_DIR) + "/meshes/bunny.ply' scans");
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(dir.path() / "scans" / "problems.txt");
  std::string line;
  std::getline(in, line);
  ASSERT_TRUE(std::getline(in, line)) << "no problem";
  std::istringstream words(line);
  std::string id, source, target, overlap, init;
  words >> id >> source >> target >> overlap;
  Matrix4d T_init = Matrix4d::Identity();
  for (int k = 0; k < 12; ++k) {
    std::string v;
    words >> v;
    init += v + (k % 4 < 3 ? " " : "\n");
    T_init(k / 4, k % 4) = std::stod(v);
  }
  test::writeFile(dir.path() / "init.txt", init);
  const test::RunResult run = test::runIcpbench(
      dir.path(), "--model scans/" + target + " --moving scans/" + source +
                      " --init init.txt --motion motion.txt --trim 0.6 40 pl2");
  ASSERT_EQ(run.status, 0) << run.err;
  // --motion is the loop's part, after the initial misplacement: together
  // they undo it, the truth being the identity.
  const Matrix4d H = readMatrix(dir.path() / "motion.txt") * T_init;
  const Matrix3d R = H.topLeftCorner<3, 3>();
  EXPECT_LT(std::acos(std::min(1.0, (R.trace() - 1) / 2)) * 180 / kPi, 1) << H;
  EXPECT_LT((H.topRightCorner<3, 1>().norm()), 0.2) << H;  // the bunny is some 16 units across
}

// ---------------------------------------------------------------- paths

// Waypoints to frames evenly spaced by arc length, against positions and
// headings worked out by hand.
TEST(ScanPath, FramesEvenlyAlongTheWaypoints) {
  auto heading = [](double x, double y, double z, double h) {
    Waypoint w;
    w.pose.t = Vector3d(x, y, z);
    w.byHeading = true;
    w.headingDegrees = h;
    return w;
  };
  auto rz = [](double degrees) {
    return Eigen::AngleAxisd(degrees * kPi / 180, Vector3d::UnitZ()).toRotationMatrix();
  };
  Waypoint turned;  // a pose waypoint: the lidar turned 90 degrees about z
  turned.pose.R = rz(90);
  turned.pose.t = Vector3d(0, 2, 0);
  struct Case {
    const char* what;
    std::vector<Waypoint> path;
    int frames;
    std::vector<Vector3d> positions;
    std::vector<double> headings;  // of the lidar's +x about z
  } cases[] = {
      // Length 3 + 4: a frame every unit, the turn spread over each segment.
      {"corner", {heading(0, 0, 0, 0), heading(3, 0, 0, 90), heading(3, 4, 0, 180)}, 8,
       {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 1, 0}, {3, 2, 0}, {3, 3, 0}, {3, 4, 0}},
       {0, 30, 60, 90, 112.5, 135, 157.5, 180}},
      {"shorter turn across 0", {heading(0, 0, 1, 350), heading(4, 0, 1, 10)}, 3,
       {{0, 0, 1}, {2, 0, 1}, {4, 0, 1}}, {-10, 0, 10}},
      {"shorter turn backward", {heading(0, 0, 0, 10), heading(0, 0, 3, 250)}, 4,
       {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}}, {10, -30, -70, -110}},
      // A turn in place (a zero-length segment) happens at once.
      {"turn in place", {heading(0, 0, 0, 0), heading(0, 0, 0, 90), heading(0, 2, 0, 90)}, 3,
       {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, {0, 90, 90}},
      {"pose waypoints slerp", {heading(0, 0, 0, 0), turned}, 3, {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}},
       {0, 45, 90}},
      {"one frame", {heading(1, 2, 3, 40)}, 1, {{1, 2, 3}}, {40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Waypoint> path = c.path;
    for (Waypoint& w : path)
      if (w.byHeading) w.pose = headingPose(w.pose.t, w.headingDegrees, 2, Sensor::Kind::Lidar);
    std::string error;
    const std::vector<Pose> poses = posesAlongPath(path, c.frames, 2, Sensor::Kind::Lidar, error);
    ASSERT_EQ(poses.size(), c.positions.size()) << error;
    for (std::size_t k = 0; k < poses.size(); ++k) {
      EXPECT_LT((poses[k].t - c.positions[k]).norm(), 1e-12) << k << ": " << poses[k].t.transpose();
      const Matrix3d E = poses[k].R.transpose() * rz(c.headings[k]);
      EXPECT_LT(std::acos(std::min(1.0, (E.trace() - 1) / 2)), 1e-7) << k << '\n' << poses[k].R;
    }
  }
  std::string error;
  EXPECT_TRUE(posesAlongPath({heading(1, 1, 1, 0), heading(1, 1, 1, 90)}, 2, 2,
                             Sensor::Kind::Lidar, error).empty());
  EXPECT_NE(error.find("the path has no length"), std::string::npos) << error;
}

// The upright sensors of a heading, about each up axis: the lidar spins
// about up with +x ahead; the camera looks ahead with +y down.
TEST(ScanPath, HeadingsFaceWhereTheySay) {
  struct Case {
    int up;
    Sensor::Kind kind;
    double heading;
    Vector3d x, y, z;  // the sensor's axes in the world
  } cases[] = {
      {2, Sensor::Kind::Lidar, 90, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
      {1, Sensor::Kind::Lidar, 0, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {1, Sensor::Kind::Lidar, 90, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
      {2, Sensor::Kind::Camera, 0, {0, -1, 0}, {0, 0, -1}, {1, 0, 0}},
      {0, Sensor::Kind::Camera, 90, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    const Pose p = headingPose(Vector3d(1, 2, 3), c.heading, c.up, c.kind);
    Matrix3d expected;
    expected << c.x, c.y, c.z;
    EXPECT_LT((p.R - expected).cwiseAbs().maxCoeff(), 1e-15) << c.up << ' ' << c.heading << '\n'
                                                             << p.R;
    EXPECT_EQ(p.t, Vector3d(1, 2, 3));
  }
}

TEST(ScanPath, ReadsEachKindOfWaypointAndRefusesTheRest) {
  std::istringstream good(
      "# x y z heading\n1 2 3 45\n\n"
      "1 0 0 4  0 1 0 5  0 0 1 6   # a 3x4 pose\n"
      "0 -1 0 7  1 0 0 8  0 0 1 9  0 0 0 1\n");
  std::vector<Waypoint> path;
  std::string error;
  ASSERT_TRUE(readPath(good, 2, Sensor::Kind::Lidar, path, error)) << error;
  ASSERT_EQ(path.size(), 3u);
  EXPECT_TRUE(path[0].byHeading);
  EXPECT_EQ(path[0].headingDegrees, 45);
  EXPECT_EQ(path[1].pose.t, Vector3d(4, 5, 6));
  EXPECT_EQ(path[1].pose.R, Matrix3d::Identity());
  EXPECT_EQ(path[2].pose.R(0, 1), -1);
  EXPECT_FALSE(path[2].byHeading);
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"1 2 3\n", "line 1: 3 numbers; a waypoint is"},
      {"1 2 3 4\n1 2 x 4\n", "line 2: 'x' is not a finite number"},
      {"1 2 3 nan\n", "'nan' is not a finite number"},
      {"2 0 0 0  0 1 0 0  0 0 1 0\n", "line 1: not rigid"},
      {"1 0 0 0  0 1 0 0  0 0 1 0  0 0 1 1\n", "the last row is not 0 0 0 1"},
      {"# nothing\n", "no waypoint"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    EXPECT_FALSE(readPath(in, 2, Sensor::Kind::Lidar, path, error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// A room: the inside of the box [-4, 4] x [-3, 3] x [0, 3].
prepare::Mesh room() {
  prepare::Mesh m;
  for (int k = 0; k < 8; ++k)
    m.vertices.emplace_back(k & 1 ? 4 : -4, k & 2 ? 3 : -3, k & 4 ? 3 : 0);
  m.triangles = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                 {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  return m;
}

// A lidar driven through the room: poses.txt holds the interpolated poses
// (as each scan's pose file does), and each pose takes its scan, written in
// the sensor's frame, onto the room's walls, floor and ceiling.
TEST(ScanProgram, PathSequencePosesPlaceEveryScanOnTheMesh) {
  TempDir dir;
  writeObj(dir.path() / "room.obj", room());
  test::writeFile(dir.path() / "path.txt", "-2 -1 1 0\n2 -1 1 90\n2 1 1 180\n");
  const ScanRun r = runScan(dir.path(),
                            "--lidar 16x180 --vfov -40:40 --normals exact --path path.txt "
                            "--frames 4 room.obj seq");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto poses = readRows(dir.path() / "seq" / "poses.txt", 0);
  ASSERT_EQ(poses.size(), 4u);
  // Length 4 + 2: a frame every 2 units, halfway through the first turn at
  // (0, -1, 1), at the corner after it.
  const Vector3d positions[] = {{-2, -1, 1}, {0, -1, 1}, {2, -1, 1}, {2, 1, 1}};
  const double headings[] = {0, 45, 90, 180};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(poses[k].size(), 12u);
    Matrix4d H = Matrix4d::Identity();
    for (int i = 0; i < 12; ++i) H(i / 4, i % 4) = poses[k][i];
    EXPECT_EQ(H, readMatrix(dir.path() / "seq" / ("scan-0" + std::to_string(k) + ".pose.txt")));
    EXPECT_LT((H.topRightCorner<3, 1>() - positions[k]).norm(), 1e-12);
    EXPECT_NEAR(std::remainder(std::atan2(H(1, 0), H(0, 0)) * 180 / kPi - headings[k], 360), 0,
                1e-9);
    const auto rows = readRows(dir.path() / "seq" / ("scan-0" + std::to_string(k) + ".xyz"), 0);
    ASSERT_EQ(rows.size(), 16u * 180u);  // a closed room: every ray hits
    for (const auto& row : rows) {
      const Vector3d p = H.topLeftCorner<3, 3>() * Vector3d(row[0], row[1], row[2]) +
                         H.topRightCorner<3, 1>();
      // On a face: one coordinate on its plane, the others within the room.
      const double off = std::min({std::abs(std::abs(p.x()) - 4), std::abs(std::abs(p.y()) - 3),
                                   std::abs(p.z()), std::abs(p.z() - 3)});
      ASSERT_LT(off, 1e-9) << p.transpose();
      ASSERT_TRUE(std::abs(p.x()) < 4 + 1e-9 && std::abs(p.y()) < 3 + 1e-9 && p.z() > -1e-9 &&
                  p.z() < 3 + 1e-9)
          << p.transpose();
    }
  }
  // Overlaps of neighbouring scans only, both ways.
  std::istringstream overlaps(test::readFile(dir.path() / "seq" / "overlaps.txt"));
  std::vector<std::string> pairs;
  for (std::string line; std::getline(overlaps, line);) pairs.push_back(line.substr(0, 23));
  EXPECT_EQ(pairs, (std::vector<std::string>{"source target overlap", "scan-00.xyz scan-01.xyz",
                                             "scan-01.xyz scan-00.xyz", "scan-01.xyz scan-02.xyz",
                                             "scan-02.xyz scan-01.xyz", "scan-02.xyz scan-03.xyz",
                                             "scan-03.xyz scan-02.xyz"}));
  EXPECT_FALSE(fs::exists(dir.path() / "seq" / "problems.txt"));

  // Without --path nothing changes: no poses.txt, and --frames is refused.
  EXPECT_EQ(runScan(dir.path(), "--lidar 4x8 --frames 3 --views 2 room.obj other").status, 2);
  const ScanRun both = runScan(dir.path(), "--lidar 4x8 --views 2 --path path.txt room.obj other");
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--path FILE"), std::string::npos) << both.err;
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
}

// --height: each sensor 1.5 above the lowest surface under it, a ramp
// z = x / 10 below a flat ceiling (which a first hit alone would find).
TEST(ScanProgram, PathHeightAboveTheLowestSurface) {
  TempDir dir;
  prepare::Mesh m;
  m.vertices = {{-5, -5, -0.5}, {5, -5, 0.5}, {5, 5, 0.5}, {-5, 5, -0.5},
                {-5, -5, 4},    {5, -5, 4},   {5, 5, 4},   {-5, 5, 4}};
  m.triangles = {{0, 1, 2}, {0, 2, 3}, {4, 6, 5}, {4, 7, 6}};
  writeObj(dir.path() / "ramp.obj", m);
  test::writeFile(dir.path() / "path.txt", "-3 0 7 0\n3 0 -2 0\n");
  ScanRun r = runScan(dir.path(), "--lidar 4x16 --path path.txt --frames 4 --height 1.5 ramp.obj seq");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto poses = readRows(dir.path() / "seq" / "poses.txt", 0);
  ASSERT_EQ(poses.size(), 4u);
  const double xs[] = {-3, -1, 1, 3};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(poses[k][3], xs[k], 1e-12);
    EXPECT_NEAR(poses[k][11], xs[k] / 10 + 1.5, 1e-12) << k;
  }
  test::writeFile(dir.path() / "path.txt", "-3 0 1 0\n8 0 1 0\n");
  r = runScan(dir.path(), "--lidar 4x16 --path path.txt --height 1 ramp.obj off");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sensor 2 at 8 0 1 has no surface of the mesh under it"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "off"));
  EXPECT_EQ(runScan(dir.path(), "--lidar 4x16 --views 2 --height 1 ramp.obj off").status, 2);
}

// --above-floor: views drawn again until above the floor, the others as
// they were; without a floor every view is the one drawn.
TEST(ScanViews, AboveTheFloorOnly) {
  const Vector3d centre(1, 2, 3);
  for (int up = 0; up < 3; ++up) {
    SCOPED_TRACE(up);
    const double floor = centre[up] - 0.5;
    const auto all = viewsOnSphere(60, centre, 2, up, Sensor::Kind::Lidar, 9);
    const auto above = viewsOnSphere(60, centre, 2, up, Sensor::Kind::Lidar, 9, floor);
    ASSERT_EQ(above.size(), 60u);
    int below = 0;
    for (const Pose& p : all) below += p.t[up] <= floor;
    EXPECT_GT(below, 5);  // about a quarter of the sphere
    for (const Pose& p : above) {
      EXPECT_GT(p.t[up], floor);
      EXPECT_NEAR((p.t - centre).norm(), 2, 1e-12);
    }
    // Up to the first redraw the views are the same.
    for (std::size_t k = 0; k < all.size() && all[k].t[up] > floor; ++k)
      EXPECT_EQ(all[k].t, above[k].t) << k;
  }
  TempDir dir;
  writeObj(dir.path() / "sphere.obj", sphere(10, 20));
  ASSERT_EQ(runScan(dir.path(), "--camera 4x4 --views 30 --above-floor --up y sphere.obj out").status,
            0);
  for (int k = 0; k < 30; ++k) {
    const std::string name = std::string("scan-") + (k < 10 ? "0" : "") + std::to_string(k);
    EXPECT_GT(readMatrix(dir.path() / "out" / (name + ".pose.txt"))(1, 3), -1) << k;
  }
  EXPECT_EQ(runScan(dir.path(), "--camera 4x4 --poses x --above-floor sphere.obj out2").status, 2);
}

}  // namespace
}  // namespace icp::scan
