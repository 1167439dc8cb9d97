// icpbench-prepare: mesh reading in every format, area-weighted normals,
// PCA normals and their orientation, sampling, and the program end to end.
#include "prepare.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>

#include "program/driver.h"
#include "test_support.h"

namespace icp {
namespace {

using prepare::Mesh;
using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

constexpr double kDegree = M_PI / 180;

double angleBetween(const Vector3d& a, const Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// ---------------------------------------------------------------- test meshes

// A cube [-1, 1]^3 whose faces are fans of four triangles around the face
// centre, wound outward, plus one vertex no triangle uses. Every corner then
// touches two unit-area triangles on each of its three faces, so its
// area-weighted normal is the corner direction; a face centre's is the face
// normal.
Mesh fannedCube() {
  Mesh m;
  std::map<std::tuple<int, int, int>, int> index;
  auto vertex = [&](int x, int y, int z) {
    auto [it, added] = index.emplace(std::make_tuple(x, y, z), static_cast<int>(m.vertices.size()));
    if (added) m.vertices.emplace_back(x, y, z);
    return it->second;
  };
  for (int axis = 0; axis < 3; ++axis)
    for (int side : {-1, 1}) {
      int c[3] = {0, 0, 0};
      c[axis] = side;
      const int centre = vertex(c[0], c[1], c[2]);
      const int u = (axis + 1) % 3, v = (axis + 2) % 3;
      const int ring[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
      for (int k = 0; k < 4; ++k) {
        int a[3], b[3];
        a[axis] = b[axis] = side;
        a[u] = ring[k][0], a[v] = ring[k][1];
        b[u] = ring[(k + 1) % 4][0], b[v] = ring[(k + 1) % 4][1];
        // (u, v, axis) is right-handed, so this ring turns about +axis.
        const int ia = vertex(a[0], a[1], a[2]), ib = vertex(b[0], b[1], b[2]);
        m.triangles.push_back(side > 0 ? std::array<int, 3>{centre, ia, ib}
                                       : std::array<int, 3>{centre, ib, ia});
      }
    }
  m.vertices.emplace_back(5, 5, 5);
  return m;
}

// Icosphere: an icosahedron subdivided `levels` times, pushed onto the sphere.
Mesh icosphere(int levels, const Vector3d& centre, double radius) {
  const double g = (1 + std::sqrt(5.0)) / 2;
  std::vector<Vector3d> v = {{-1, g, 0}, {1, g, 0}, {-1, -g, 0}, {1, -g, 0},
                             {0, -1, g}, {0, 1, g}, {0, -1, -g}, {0, 1, -g},
                             {g, 0, -1}, {g, 0, 1}, {-g, 0, -1}, {-g, 0, 1}};
  std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                       {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                       {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                       {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  for (Vector3d& p : v) p.normalize();
  for (int level = 0; level < levels; ++level) {
    std::map<std::pair<int, int>, int> middle;
    auto mid = [&](int a, int b) {
      auto [it, added] = middle.emplace(std::minmax(a, b), static_cast<int>(v.size()));
      if (added) v.push_back((v[a] + v[b]).normalized());
      return it->second;
    };
    std::vector<std::array<int, 3>> next;
    for (const auto& t : f) {
      const int ab = mid(t[0], t[1]), bc = mid(t[1], t[2]), ca = mid(t[2], t[0]);
      next.push_back({t[0], ab, ca});
      next.push_back({t[1], bc, ab});
      next.push_back({t[2], ca, bc});
      next.push_back({ab, bc, ca});
    }
    f.swap(next);
  }
  Mesh m;
  for (const Vector3d& p : v) m.vertices.push_back(centre + radius * p);
  m.triangles = f;
  return m;
}

// ---------------------------------------------------------------- writers

enum class Format { Obj, PlyAscii, PlyBinary, PlyBigEndian, StlAscii, StlBinary, Off };

const char* extension(Format f) {
  switch (f) {
    case Format::Obj:
      return ".obj";
    case Format::PlyAscii:
    case Format::PlyBinary:
    case Format::PlyBigEndian:
      return ".ply";
    case Format::StlAscii:
    case Format::StlBinary:
      return ".stl";
    case Format::Off:
      return ".off";
  }
  return "";
}

template <typename T>
void putBinary(std::string& s, T value, bool bigEndian = false) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  // The test machines are little-endian.
  if (bigEndian) std::reverse(bytes, bytes + sizeof(T));
  s.append(bytes, sizeof(T));
}

std::string plyHeader(const Mesh& m, const char* format, bool faces) {
  std::ostringstream s;
  s << "ply\nformat " << format << " 1.0\nelement vertex " << m.vertices.size()
    << "\nproperty float x\nproperty float y\nproperty float z\n";
  if (faces)
    s << "element face " << m.triangles.size() << "\nproperty list uchar int vertex_indices\n";
  s << "end_header\n";
  return s.str();
}

std::string encode(const Mesh& m, Format format) {
  std::ostringstream s;
  s.precision(9);  // floats round-trip
  auto faceNormal = [&](const std::array<int, 3>& t) {
    return (m.vertices[t[1]] - m.vertices[t[0]])
        .cross(m.vertices[t[2]] - m.vertices[t[0]])
        .normalized();
  };
  switch (format) {
    case Format::Obj:
      for (const Vector3d& p : m.vertices)
        s << "v " << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
      for (const auto& t : m.triangles)
        s << "f " << t[0] + 1 << ' ' << t[1] + 1 << ' ' << t[2] + 1 << '\n';
      return s.str();
    case Format::Off:
      s << "OFF\n" << m.vertices.size() << ' ' << m.triangles.size() << " 0\n";
      for (const Vector3d& p : m.vertices) s << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
      for (const auto& t : m.triangles) s << "3 " << t[0] << ' ' << t[1] << ' ' << t[2] << '\n';
      return s.str();
    case Format::PlyAscii:
      s << plyHeader(m, "ascii", !m.triangles.empty());
      for (const Vector3d& p : m.vertices) s << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
      for (const auto& t : m.triangles) s << "3 " << t[0] << ' ' << t[1] << ' ' << t[2] << '\n';
      return s.str();
    case Format::PlyBinary:
    case Format::PlyBigEndian: {
      const bool big = format == Format::PlyBigEndian;
      std::string b =
          plyHeader(m, big ? "binary_big_endian" : "binary_little_endian", !m.triangles.empty());
      for (const Vector3d& p : m.vertices)
        for (int k = 0; k < 3; ++k) putBinary(b, static_cast<float>(p[k]), big);
      for (const auto& t : m.triangles) {
        putBinary(b, std::uint8_t{3});
        for (int k = 0; k < 3; ++k) putBinary(b, std::int32_t{t[k]}, big);
      }
      return b;
    }
    case Format::StlAscii:
      s << "solid test\n";
      for (const auto& t : m.triangles) {
        const Vector3d n = faceNormal(t);
        s << "facet normal " << n.x() << ' ' << n.y() << ' ' << n.z() << "\nouter loop\n";
        for (int k = 0; k < 3; ++k)
          s << "vertex " << m.vertices[t[k]].x() << ' ' << m.vertices[t[k]].y() << ' '
            << m.vertices[t[k]].z() << '\n';
        s << "endloop\nendfacet\n";
      }
      s << "endsolid test\n";
      return s.str();
    case Format::StlBinary: {
      std::string b(80, ' ');
      putBinary(b, static_cast<std::uint32_t>(m.triangles.size()));
      for (const auto& t : m.triangles) {
        const Vector3d n = faceNormal(t);
        for (int k = 0; k < 3; ++k) putBinary(b, static_cast<float>(n[k]));
        for (int c = 0; c < 3; ++c)
          for (int k = 0; k < 3; ++k) putBinary(b, static_cast<float>(m.vertices[t[c]][k]));
        putBinary(b, std::uint16_t{0});
      }
      return b;
    }
  }
  return "";
}

// Reads a file the way the program does: the mesh, merged, with normals.
struct Prepared {
  std::vector<Vector3d> points, normals;
};
Prepared readAndNormal(const fs::path& file) {
  Mesh mesh;
  std::string error;
  EXPECT_TRUE(prepare::readMeshFile(file.string(), mesh, error)) << error;
  prepare::weldVertices(mesh);
  return {mesh.vertices, prepare::areaWeightedNormals(mesh)};
}

// ---------------------------------------------------------------- mesh normals

class MeshFormats : public ::testing::TestWithParam<Format> {};

TEST_P(MeshFormats, CubeNormalsPointToCornersAndFaces) {
  TempDir dir;
  const fs::path file = dir.path() / (std::string("cube") + extension(GetParam()));
  writeFile(file, encode(fannedCube(), GetParam()));
  const Prepared got = readAndNormal(file);
  // 8 corners and 6 face centres; the stray vertex (5, 5, 5) is gone and
  // STL's per-triangle copies are merged.
  ASSERT_EQ(got.points.size(), 14u);
  int corners = 0;
  for (std::size_t i = 0; i < got.points.size(); ++i) {
    const Vector3d& p = got.points[i];
    ASSERT_LE(p.cwiseAbs().maxCoeff(), 1.0) << p.transpose();
    const Vector3d expected = p.normalized();  // corner: (+-1, +-1, +-1)/sqrt3; centre: the axis
    corners += p.cwiseAbs().minCoeff() == 1.0;
    EXPECT_LT((got.normals[i] - expected).norm(), 1e-12)
        << "at " << p.transpose() << " got " << got.normals[i].transpose();
  }
  EXPECT_EQ(corners, 8);
}

TEST_P(MeshFormats, SphereNormalsAreRadialAndOutward) {
  const Vector3d centre(1, -2, 0.5);
  TempDir dir;
  const fs::path file = dir.path() / (std::string("sphere") + extension(GetParam()));
  writeFile(file, encode(icosphere(3, centre, 2.0), GetParam()));
  const Prepared got = readAndNormal(file);
  ASSERT_EQ(got.points.size(), 642u);  // 10 * 4^3 + 2 vertices
  double worst = 0;
  for (std::size_t i = 0; i < got.points.size(); ++i)
    worst = std::max(worst, angleBetween(got.normals[i], got.points[i] - centre));
  // The icosphere's triangles are nearly equal, so the weighted sum of their
  // normals stays within a degree of the radius (0.68 at this level).
  EXPECT_LT(worst, 1 * kDegree) << worst / kDegree << " degrees";
}

std::string formatName(const ::testing::TestParamInfo<Format>& info) {
  static const char* const names[] = {"Obj",      "PlyAscii",  "PlyBinary", "PlyBigEndian",
                                      "StlAscii", "StlBinary", "Off"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(All, MeshFormats,
                         ::testing::Values(Format::Obj, Format::PlyAscii, Format::PlyBinary,
                                           Format::PlyBigEndian, Format::StlAscii,
                                           Format::StlBinary, Format::Off),
                         formatName);

TEST(AreaWeightedNormals, LargerTriangleWeighsMore) {
  // Two triangles meeting only at the origin: area 2 facing +z and area 1/2
  // facing +x, so the origin's normal is (0.5, 0, 2) normalised (equal
  // weights, or angle weights, would give (1, 0, 1)/sqrt2).
  Mesh m;
  m.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 1, 0}, {0, 0, 1}};
  m.triangles = {{0, 1, 2}, {0, 3, 4}};
  const auto normals = prepare::areaWeightedNormals(m);
  EXPECT_LT((normals[0] - Vector3d(0.5, 0, 2).normalized()).norm(), 1e-15)
      << normals[0].transpose();
  EXPECT_LT((normals[1] - Vector3d(0, 0, 1)).norm(), 1e-15);
  EXPECT_LT((normals[4] - Vector3d(1, 0, 0)).norm(), 1e-15);
}

TEST(AreaWeightedNormals, DegenerateAndCancellingVerticesHaveNone) {
  // Vertex 3 lies only on a zero-area triangle; the square 4..7 is covered
  // twice with opposite windings, so its normals cancel.
  Mesh m;
  m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0},
                {5, 0, 0}, {6, 0, 0}, {6, 1, 0}, {5, 1, 0}};
  m.triangles = {{0, 1, 2}, {0, 1, 3}, {4, 5, 6}, {4, 6, 7}, {4, 6, 5}, {4, 7, 6}};
  const auto normals = prepare::areaWeightedNormals(m);
  EXPECT_LT((normals[0] - Vector3d(0, 0, 1)).norm(), 1e-15);
  EXPECT_TRUE(normals[3].isZero());
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(normals[i].isZero()) << i;
}

TEST(WeldVertices, MergesRepeatsAndDropsUnreferenced) {
  Mesh m;
  m.vertices = {{0, 0, 0}, {9, 9, 9}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}};
  m.triangles = {{0, 2, 3}, {5, 3, 4}};
  const auto counts = prepare::weldVertices(m);
  EXPECT_EQ(counts.merged, 2u);
  EXPECT_EQ(counts.unreferenced, 1u);
  ASSERT_EQ(m.vertices.size(), 3u);
  EXPECT_EQ(m.vertices[0], Vector3d(0, 0, 0));
  EXPECT_EQ(m.vertices[1], Vector3d(1, 0, 0));
  EXPECT_EQ(m.vertices[2], Vector3d(0, 1, 0));
  EXPECT_EQ(m.triangles[0], (std::array<int, 3>{0, 1, 2}));
  EXPECT_EQ(m.triangles[1], (std::array<int, 3>{0, 2, 1}));
}

// ---------------------------------------------------------------- point clouds

std::vector<Vector3d> pcaOriented(const std::vector<Vector3d>& points, int k = 10) {
  std::vector<int> graph;
  std::vector<Vector3d> normals = prepare::pcaNormals(points, k, graph);
  prepare::orientNormals(points, graph, k, normals);
  return normals;
}

TEST(PcaNormals, PlaneGivesItsNormalOnEverySideConsistently) {
  const Vector3d n0 = Vector3d(0.3, -0.5, 0.8).normalized();
  const Vector3d u = n0.unitOrthogonal(), v = n0.cross(u);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  std::vector<Vector3d> points;
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 15; ++j)
      points.push_back(Vector3d(4, -1, 2) + (i + jitter(gen)) * u + (j + jitter(gen)) * v);
  const auto normals = pcaOriented(points);
  const double side = normals[0].dot(n0) > 0 ? 1 : -1;
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_GT(side * normals[i].dot(n0), 1 - 1e-12) << i << ": " << normals[i].transpose();
}

TEST(PcaNormals, SphereGivesOutwardRadialNormals) {
  // Fibonacci sphere: nearly even spacing.
  const Vector3d centre(-1, 2, 3);
  const int n = 2000;
  std::vector<Vector3d> points;
  for (int i = 0; i < n; ++i) {
    const double z = 1 - (2 * i + 1.0) / n, r = std::sqrt(1 - z * z);
    const double phi = i * M_PI * (3 - std::sqrt(5.0));
    points.push_back(centre + 3 * Vector3d(r * std::cos(phi), r * std::sin(phi), z));
  }
  const auto normals = pcaOriented(points);
  double worst = 0;
  for (int i = 0; i < n; ++i) worst = std::max(worst, angleBetween(normals[i], points[i] - centre));
  EXPECT_LT(worst, 3 * kDegree) << worst / kDegree << " degrees";
}

TEST(PcaNormals, WavySheetIsOrientedConsistently) {
  // z = 0.3 sin(x): seen from the centroid the normals would point up on
  // some crests and down on others; the spanning tree keeps one side.
  std::vector<Vector3d> points, truth;
  for (int i = 0; i <= 80; ++i)
    for (int j = 0; j <= 30; ++j) {
      const double x = -4 + 0.1 * i, y = -1.5 + 0.1 * j;
      points.emplace_back(x, y, 0.3 * std::sin(x));
      truth.push_back(Vector3d(-0.3 * std::cos(x), 0, 1).normalized());
    }
  const auto normals = pcaOriented(points);
  const double side = normals[0].dot(truth[0]) > 0 ? 1 : -1;
  double worst = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    ASSERT_GT(side * normals[i].dot(truth[i]), 0) << "flipped at " << points[i].transpose();
    worst = std::max(worst, angleBetween(side * normals[i], truth[i]));
  }
  EXPECT_LT(worst, 2 * kDegree) << worst / kDegree << " degrees";
}

TEST(PcaNormals, NeighboursAreAlwaysPointsEvenPastTheLimit) {
  // A unit square in z = 0 and one point so far that its squared distance
  // to the others overflows: the search finds no neighbour there, and its
  // empty slots (index -1) used to be read as points, aborting the program.
  for (double far : {2e154, 1e160}) {
    SCOPED_TRACE(far);
    const std::vector<Vector3d> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {far, 0, 0}};
    const int k = 4;
    std::vector<int> graph;
    std::vector<Vector3d> normals = prepare::pcaNormals(points, k, graph);
    ASSERT_EQ(graph.size(), points.size() * k);
    for (int index : graph) ASSERT_TRUE(index >= 0 && index < 5) << index;
    prepare::orientNormals(points, graph, k, normals);
    for (int i = 0; i < 4; ++i)
      EXPECT_GT(std::abs(normals[i].z()), 1 - 1e-12) << i << ": " << normals[i].transpose();
  }
}

TEST(OrientNormals, IndicesOfNoPointMakeNoEdge) {
  // A 3 x 3 grid in z = 0 with alternating sides, each point listing its
  // grid neighbours and three indices of no point: the valid edges alone
  // join the grid, so every normal ends on one side.
  std::vector<Vector3d> points, normals;
  for (int i = 0; i < 9; ++i) {
    points.emplace_back(i % 3, i / 3, 0);
    normals.emplace_back(0, 0, i % 2 ? 1 : -1);
  }
  const int k = 5;
  std::vector<int> graph;
  for (int i = 0; i < 9; ++i) {
    const int right = i % 3 < 2 ? i + 1 : i - 1, down = i / 3 < 2 ? i + 3 : i - 3;
    for (int index : {right, down, -1, 9, INT_MAX}) graph.push_back(index);
  }
  prepare::orientNormals(points, graph, k, normals);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(normals[i], normals[0]) << i;
}

TEST(PcaNormals, FacelessPlyIsAPointCloud) {
  Mesh cloud;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) cloud.vertices.emplace_back(i, j, 2.0);
  for (Format f : {Format::PlyAscii, Format::PlyBinary}) {
    TempDir dir;
    writeFile(dir.path() / "cloud.ply", encode(cloud, f));
    Mesh read;
    std::string error;
    ASSERT_TRUE(prepare::readMeshFile((dir.path() / "cloud.ply").string(), read, error)) << error;
    EXPECT_TRUE(read.triangles.empty());
    ASSERT_EQ(read.vertices.size(), 36u);
    for (const Vector3d& normal : pcaOriented(read.vertices, 8))
      EXPECT_GT(std::abs(normal.z()), 1 - 1e-12) << normal.transpose();
  }
}

TEST(PointText, ReadsFirstThreeNumbersOfEachLine) {
  std::istringstream in("# header\n1 2 3\n\n  4,5,6 0.1 0.2 0.3\n7\t8\t9 extra\n");
  std::vector<Vector3d> points;
  std::string error;
  ASSERT_TRUE(prepare::readPointText(in, points, error)) << error;
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[1], Vector3d(4, 5, 6));
  EXPECT_EQ(points[2], Vector3d(7, 8, 9));
  for (const char* bad : {"1 2 3\n4 5\n", "1 2 3\n4 x 6\n", "", "1 2 nan\n"}) {
    std::istringstream s(bad);
    EXPECT_FALSE(prepare::readPointText(s, points, error)) << bad;
  }
  std::istringstream s("1 2 3\n4 5\n");
  prepare::readPointText(s, points, error);
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

// ---------------------------------------------------------------- sampling, writing

TEST(UniformSample, DistinctSortedReproducible) {
  const auto a = prepare::uniformSample(1000, 37, 5);
  ASSERT_EQ(a.size(), 37u);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_EQ(std::adjacent_find(a.begin(), a.end()), a.end());
  EXPECT_LT(a.back(), 1000u);
  EXPECT_EQ(prepare::uniformSample(1000, 37, 5), a);
  EXPECT_NE(prepare::uniformSample(1000, 37, 6), a);
  EXPECT_EQ(prepare::uniformSample(4, 10, 1), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(UniformSample, EveryIndexEquallyLikely) {
  // 5 of 20 over 2000 seeds: each index is expected 500 times (sd about 19).
  std::vector<int> hits(20, 0);
  for (std::uint64_t seed = 0; seed < 2000; ++seed)
    for (std::size_t i : prepare::uniformSample(20, 5, seed)) ++hits[i];
  for (int i = 0; i < 20; ++i) {
    EXPECT_GT(hits[i], 400) << i;
    EXPECT_LT(hits[i], 600) << i;
  }
}

TEST(WritePoints, NumbersReadBackExactly) {
  const std::vector<Vector3d> points = {{0.1, 1.0 / 3, -2.5e-300}, {1e300, -0.0, 123456789.125}};
  const std::vector<Vector3d> normals = {{0, 0, 1}, {std::sqrt(0.5), -std::sqrt(0.5), 0}};
  std::ostringstream out;
  prepare::writePoints(out, points, normals);
  std::istringstream in(out.str());
  const std::vector<double> records = readPointRecords(in);
  ASSERT_EQ(records.size(), 12u);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(records[6 * i + k], points[i][k]);
      EXPECT_EQ(records[6 * i + 3 + k], normals[i][k]);
    }
}

// ---------------------------------------------------------------- the program

struct PrepareRun {
  int status;
  std::string err;
};

// `limited`: under a 1 GiB data limit, so that a program allocating for a
// hostile count fails at once instead of taking the machine's memory
// (not under AddressSanitizer, which reserves its shadow memory beyond it).
PrepareRun runPrepare(const fs::path& dir, const std::string& args, bool limited = false) {
#if defined(__SANITIZE_ADDRESS__)
  limited = false;
#endif
  const std::string cmd = "cd '" + dir.string() + "' && " +
                          (limited ? "ulimit -d 1048576 && " : "") + "'" ICPBENCH_PREPARE_EXE "' " +
                          args + " > /dev/null 2> .stderr";
  const int raw = std::system(cmd.c_str());
  PrepareRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(dir / ".stderr")};
  fs::remove(dir / ".stderr");
  return r;
}

TEST(PrepareProgram, MeshToDataDirectoryThatIcpbenchRegisters) {
  TempDir dir;
  writeFile(dir.path() / "cube.ply", encode(fannedCube(), Format::PlyBinary));
  const PrepareRun r =
      runPrepare(dir.path(), "--sample 12 --seed 3 --transform 0.1 -0.05 0.2 0.05 0 -0.1 cube.ply");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir.path() / "data/transform.txt"), "0.1 -0.05 0.2 0.05 0 -0.1\n");
  std::istringstream in(readFile(dir.path() / "data/points.xyz"));
  const std::vector<double> records = readPointRecords(in);
  ASSERT_EQ(records.size(), 12u * 6);
  for (std::size_t i = 0; i < 12; ++i) {
    const Vector3d p(&records[6 * i]), n(&records[6 * i + 3]);
    EXPECT_LT((n - p.normalized()).norm(), 1e-12) << p.transpose();
  }
  // The written pair is usable as is: the cube comes back onto itself.
  const auto run = test::runIcpbench(dir.path(), "5 p2");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(std::stod(test::linesStartingWith(run.out, "RMS:").back()), 1e-9);
}

TEST(PrepareProgram, ReportsErrors) {
  TempDir dir;
  writeFile(dir.path() / "bad.xyz", "1 2 3\n4 5 six\n");
  writeFile(dir.path() / "junk.ply", "this is not a mesh\n");
  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  for (const Case& c :
       {Case{"missing.ply", 1, "cannot read missing.ply"}, Case{"bad.xyz", 1, "line 2"},
        Case{"junk.ply", 1, "cannot read junk.ply"}, Case{"", 2, "no INPUT"},
        Case{"--sample x a.ply", 2, "--sample needs a whole number"},
        Case{"--transform 1 2 3 a.ply", 2, "--transform"},
        Case{"--bogus a.ply", 2, "unknown option"},
        Case{"--even a.ply", 2, "--even needs --surface N"},
        Case{"--surface 10 --sample 5 a.ply", 2, "no --sample with it"},
        Case{"--surface 0 a.ply", 2, "--surface needs from 1 to 2147483647 points"}}) {
    SCOPED_TRACE(c.args);
    const PrepareRun r = runPrepare(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "data/points.xyz"));
}

// Inputs that used to abort the program, take gigabytes or write nonsense,
// and outputs that used to be written through a link or onto the input:
// each refused with a message, the input and whatever a link points to
// untouched, and nothing written. A file just within its counts is read.
// (sqrt(DBL_MAX / (12 * 5)) = 1.73094e153 is icpbench's limit for 5 points.)
TEST(PrepareProgram, RefusesHostileInputsAndOutputs) {
  const std::string square = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n";
  const std::string plyStart =
      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
      "property float y\nproperty float z\n";
  const std::string faceList = "element face 1\nproperty list uint int vertex_indices\n";
  std::string binaryList =
      "ply\nformat binary_little_endian 1.0\nelement vertex 3\n"
      "property float x\nproperty float y\nproperty float z\n" +
      faceList + "end_header\n" + std::string(36, '\0');
  putBinary(binaryList, std::uint32_t{4294967280u});
  for (std::int32_t index : {0, 1, 2}) putBinary(binaryList, index);
  std::string binaryHuge =
      "ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\n"
      "property float x\nproperty float y\nproperty float z\nend_header\n";
  binaryHuge += std::string(1200, '\0');
  const std::string textHuge =
      "ply\nformat ascii 1.0\nelement vertex 2000000000\nproperty float x\nproperty float y\n"
      "property float z\nend_header\n" +
      square;
  struct Case {
    const char* name;
    const char* file;  // the input, written with `content`
    std::string content;
    const char* link;  // a symbolic link data/<link> -> victim.txt, or nullptr
    const char* args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      // Squared distances past the double range: the neighbour search found
      // no neighbour and the program aborted ("double free or corruption").
      {"FarPoint", "in.xyz", square + "1e160 0 0\n", nullptr, "in.xyz", 1,
       "in.xyz: Coordinates too large: distances would overflow (the limit is 1.73094e+153 for 5 "
       "points)!"},
      {"JustPastTheLimit", "in.xyz", square + "2e154 0 0\n", nullptr, "in.xyz", 1,
       "Coordinates too large"},
      // Counts the file cannot hold: assimp allocated for them first. (A PLY
      // without faces is a point cloud, read by icpbench's reader.)
      {"PlyHeaderCount", "in.ply", binaryHuge, nullptr, "in.ply", 1,
       "cannot read in.ply: element vertex: 2000000000 declared, more than the 1200 bytes after "
       "the header can hold (12 bytes each at least)"},
      {"PlyTextHeaderCount", "in.ply", textHuge, nullptr, "in.ply", 1,
       "element vertex: 2000000000 declared, more than the 24 bytes after the header can hold"},
      {"PlyListLength", "in.ply", binaryList, nullptr, "in.ply", 1,
       "element face 0: a list of 4294967280 values, but the 12 bytes left in the file hold at "
       "most 3"},
      {"PlyTextListLength", "in.ply",
       plyStart + faceList + "end_header\n" + square.substr(0, 18) + "4294967280 0 1 2\n", nullptr,
       "in.ply", 1, "element face 0: a list of 4294967280 values"},
      {"OffHeaderCount", "in.off", "OFF\n2000000000 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", nullptr,
       "in.off", 1, "the header declares 2000000000 vertices and 1 faces"},
      // What assimp passes through unchecked.
      {"NanVertex", "in.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv nan 1 0\nv 1 1 0\nf 1 2 3\nf 2 5 4\n",
       nullptr, "in.obj", 1, "cannot read in.obj: vertex \"nan 1 0\" is not finite"},
      {"InfVertex", "in.ply", plyStart + "end_header\n0 0 0\n1 inf 0\n0 1 0\n", nullptr, "in.ply",
       1, "cannot read in.ply: line 9 (vertex 1): y is infinite"},
      {"FaceNamesNoVertex", "in.ply",
       plyStart + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" +
           square.substr(0, 18) + "3 0 99 2\n",
       nullptr, "in.ply", 1, "face 0: vertex index 99 out of range (3 vertices)"},
      // Outputs: never through a link, never onto the input.
      {"PointsAreALink", "in.xyz", square, "points.xyz", "in.xyz", 1,
       "Cannot write data/points.xyz: it is a symbolic link!"},
      {"TransformIsALink", "in.xyz", square, "transform.txt", "--transform 0 0 0 1 2 3 in.xyz", 1,
       "Cannot write data/transform.txt: it is a symbolic link!"},
      {"InputIsTheOutput", "data/points.xyz", square, nullptr, "data/points.xyz", 2,
       "the output data/points.xyz and the input data/points.xyz are the same file"},
      // Within their counts, to the last byte: read.
      {"PlyListEndsTheFile", "in.ply",
       plyStart + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" +
           square.substr(0, 18) + "3 0 1 2",
       nullptr, "in.ply", 0, "wrote data/points.xyz (3 points)"},
      // More points asked for than there are: all kept, and said.
      {"SampleAboveTheCount", "in.xyz", square, nullptr, "--sample 5000 in.xyz", 0,
       "--sample 5000 keeps all 4 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.path() / c.file, c.content);
    writeFile(dir.path() / "victim.txt", "victim\n");
    if (c.link) {
      fs::create_directories(dir.path() / "data");
      fs::create_symlink("../victim.txt", dir.path() / "data" / c.link);
    }
    const PrepareRun r = runPrepare(dir.path(), c.args, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir.path() / c.file), c.content);
    EXPECT_EQ(readFile(dir.path() / "victim.txt"), "victim\n");
    // Nothing written: no data/points.xyz but the input or the planted link.
    const fs::path written = dir.path() / "data/points.xyz";
    if (c.status != 0 && std::string(c.file) != "data/points.xyz") {
      EXPECT_TRUE(!fs::exists(written) || fs::is_symlink(written));
    }
  }
}

// ---------------------------------------------------------------- surfaces, supplied normals, PCD

// The points and normals of a written points.xyz.
Prepared readWritten(const fs::path& file) {
  std::istringstream in(readFile(file));
  const std::vector<double> records = readPointRecords(in);
  Prepared p;
  for (std::size_t i = 0; i + 6 <= records.size(); i += 6) {
    p.points.emplace_back(records[i], records[i + 1], records[i + 2]);
    p.normals.emplace_back(records[i + 3], records[i + 4], records[i + 5]);
  }
  return p;
}

double smallestSpacing(const std::vector<Vector3d>& p) {
  double d = INFINITY;
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = i + 1; j < p.size(); ++j) d = std::min(d, (p[i] - p[j]).norm());
  return d;
}

// An ascii PLY with x y z nx ny nz per vertex, and the triangles if any.
std::string plyWithNormals(const std::vector<Vector3d>& v, const std::vector<Vector3d>& n,
                           const std::vector<std::array<int, 3>>& faces = {}) {
  std::ostringstream s;
  s.precision(17);
  s << "ply\nformat ascii 1.0\nelement vertex " << v.size()
    << "\nproperty double x\nproperty double y\nproperty double z\n"
       "property double nx\nproperty double ny\nproperty double nz\n";
  if (!faces.empty())
    s << "element face " << faces.size() << "\nproperty list uchar int vertex_indices\n";
  s << "end_header\n";
  for (std::size_t i = 0; i < v.size(); ++i)
    s << v[i].x() << ' ' << v[i].y() << ' ' << v[i].z() << ' ' << n[i].x() << ' ' << n[i].y()
      << ' ' << n[i].z() << '\n';
  for (const auto& t : faces) s << "3 " << t[0] << ' ' << t[1] << ' ' << t[2] << '\n';
  return s.str();
}

// A PCD of the points (x y z, and normal_x normal_y normal_z when given),
// ascii or binary floats.
std::string pcd(const std::vector<Vector3d>& v, const std::vector<Vector3d>& n, bool binary) {
  const bool normals = !n.empty();
  std::ostringstream s;
  s.precision(9);
  s << "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z" << (normals ? " normal_x normal_y normal_z" : "")
    << "\nSIZE 4 4 4" << (normals ? " 4 4 4" : "") << "\nTYPE F F F" << (normals ? " F F F" : "")
    << "\nCOUNT 1 1 1" << (normals ? " 1 1 1" : "") << "\nWIDTH " << v.size()
    << "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " << v.size() << "\nDATA "
    << (binary ? "binary" : "ascii") << '\n';
  std::string out = s.str();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const int k = normals ? 6 : 3;
    for (int c = 0; c < k; ++c) {
      const float value = static_cast<float>(c < 3 ? v[i][c] : n[i][c - 3]);
      if (binary) {
        putBinary(out, value);
      } else {
        std::ostringstream number;
        number.precision(9);
        number << value;
        out += number.str() + (c + 1 < k ? " " : "\n");
      }
    }
  }
  return out;
}

// A 6 x 5 grid of the plane z = 0.5 (exact in floats), with supplied normals
// that are deliberately not the plane's: (1, 2, 2) scaled differently at
// each point, so that kept ones are (1, 2, 2) / 3 and recomputed ones +-z.
std::vector<Vector3d> gridPoints() {
  std::vector<Vector3d> v;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 5; ++j) v.emplace_back(0.25 * i, 0.5 * j, 0.5);
  return v;
}
std::vector<Vector3d> gridNormals() {
  std::vector<Vector3d> n;
  for (std::size_t i = 0; i < gridPoints().size(); ++i) n.push_back((1 + i % 4) * Vector3d(1, 2, 2));
  return n;
}

TEST(PrepareProgram, SurfaceSamplesTheMeshUniformlyWithFaceNormals) {
  // The fanned cube of side 2: every point on one of its faces, the normal
  // that face's outward axis, a sixth of the points on each face.
  TempDir dir;
  writeFile(dir.path() / "cube.ply", encode(fannedCube(), Format::PlyBinary));
  const std::size_t n = 6000;
  PrepareRun r = runPrepare(dir.path(), "--surface 6000 --seed 5 cube.ply");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("6000 points uniform by area (seed 5)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("normals: the triangles' own"), std::string::npos) << r.err;
  const std::string first = readFile(dir.path() / "data/points.xyz");
  const Prepared got = readWritten(dir.path() / "data/points.xyz");
  ASSERT_EQ(got.points.size(), n);
  std::map<std::pair<int, int>, int> perFace;  // (axis, side) -> points
  for (std::size_t i = 0; i < n; ++i) {
    const Vector3d& p = got.points[i];
    int axis;
    const double largest = p.cwiseAbs().maxCoeff(&axis);
    ASSERT_NEAR(largest, 1.0, 1e-12) << p.transpose();
    const Vector3d expected = Vector3d::Unit(axis) * (p[axis] > 0 ? 1 : -1);
    ASSERT_LT((got.normals[i] - expected).norm(), 1e-12) << p.transpose() << " / " << got.normals[i].transpose();
    ++perFace[{axis, p[axis] > 0}];
  }
  ASSERT_EQ(perFace.size(), 6u);
  const double sd = std::sqrt(n * (1.0 / 6) * (5.0 / 6));
  for (const auto& [face, count] : perFace) EXPECT_NEAR(count, n / 6.0, 6 * sd);

  // The seed decides: the same bytes again, others with another seed.
  r = runPrepare(dir.path(), "--surface 6000 --seed 5 cube.ply");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir.path() / "data/points.xyz"), first);
  r = runPrepare(dir.path(), "--surface 6000 --seed 6 cube.ply");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readFile(dir.path() / "data/points.xyz"), first);
}

TEST(PrepareProgram, SurfaceInterpolatesTheFilesVertexNormals) {
  // The square [-1, 1]^2 in z = 0 with vertex normals (x, y, 1): barycentric
  // interpolation reproduces an affine function, so the normal at (x, y, 0)
  // is (x, y, 1) made unit. --recompute-normals gives the face's, +z.
  const std::vector<Vector3d> v = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
  std::vector<Vector3d> n;
  for (const Vector3d& p : v) n.emplace_back(p.x(), p.y(), 1);
  TempDir dir;
  writeFile(dir.path() / "square.ply", plyWithNormals(v, n, {{0, 1, 2}, {0, 2, 3}}));
  for (bool recompute : {false, true}) {
    SCOPED_TRACE(recompute ? "recomputed" : "kept");
    const PrepareRun r = runPrepare(
        dir.path(), std::string(recompute ? "--recompute-normals " : "") + "--surface 500 square.ply");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(recompute ? "normals: the triangles' own (the file's replaced"
                                   : "normals: the file's vertex normals interpolated"),
              std::string::npos)
        << r.err;
    const Prepared got = readWritten(dir.path() / "data/points.xyz");
    ASSERT_EQ(got.points.size(), 500u);
    for (std::size_t i = 0; i < got.points.size(); ++i) {
      const Vector3d& p = got.points[i];
      ASSERT_TRUE(p.z() == 0 && p.cwiseAbs().maxCoeff() <= 1) << p.transpose();
      const Vector3d expected = recompute ? Vector3d(0, 0, 1) : Vector3d(p.x(), p.y(), 1).normalized();
      ASSERT_LT((got.normals[i] - expected).norm(), 1e-12) << p.transpose();
    }
  }
}

TEST(PrepareProgram, EvenSpacesTheSurfacePoints) {
  // The unit square: plain draws clump, the thinned ones keep apart (the
  // Poisson-disk radius for 300 points is about 0.031).
  TempDir dir;
  Mesh square;
  square.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  square.triangles = {{0, 1, 2}, {0, 2, 3}};
  writeFile(dir.path() / "square.off", encode(square, Format::Off));
  double spacing[2];
  for (bool even : {false, true}) {
    const PrepareRun r =
        runPrepare(dir.path(), std::string("--surface 300 ") + (even ? "--even " : "") + "square.off");
    ASSERT_EQ(r.status, 0) << r.err;
    const Prepared got = readWritten(dir.path() / "data/points.xyz");
    ASSERT_EQ(got.points.size(), 300u);
    for (const Vector3d& p : got.points)
      ASSERT_TRUE(p.z() == 0 && p.minCoeff() >= 0 && p.maxCoeff() <= 1) << p.transpose();
    spacing[even] = smallestSpacing(got.points);
  }
  const double rMax = std::sqrt(1.0 / (2 * std::sqrt(3.0) * 300));
  EXPECT_GT(spacing[1], 3 * spacing[0]);
  EXPECT_GT(spacing[1], 0.5 * rMax);
}

TEST(PrepareProgram, KeepsTheInputsNormalsUnlessRecomputed) {
  const std::vector<Vector3d> v = gridPoints(), n = gridNormals();
  std::ostringstream text;
  text.precision(17);
  for (std::size_t i = 0; i < v.size(); ++i)
    text << v[i].x() << ' ' << v[i].y() << ' ' << v[i].z() << ' ' << n[i].x() << ' ' << n[i].y()
         << ' ' << n[i].z() << '\n';
  // The plane as two triangles over the grid's corners (vertices 0, 4, 25, 29)
  // makes a mesh; its vertices keep the file's normals too.
  const std::vector<std::array<int, 3>> faces = {{0, 25, 29}, {0, 29, 4}};
  struct Case {
    const char* file;
    std::string content;
    std::size_t points;  // the mesh's vertices are those its triangles use
  };
  const Case cases[] = {
      {"cloud.xyz", text.str(), v.size()},
      {"cloud.ply", plyWithNormals(v, n), v.size()},
      {"cloud.pcd", pcd(v, n, false), v.size()},
      {"binary.pcd", pcd(v, n, true), v.size()},
      {"mesh.ply", plyWithNormals(v, n, faces), 4},
  };
  const Vector3d supplied = Vector3d(1, 2, 2) / 3;
  for (const Case& c : cases) {
    for (bool recompute : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (recompute ? " recomputed" : " kept"));
      TempDir dir;
      writeFile(dir.path() / c.file, c.content);
      const PrepareRun r =
          runPrepare(dir.path(), std::string(recompute ? "--recompute-normals " : "") + c.file);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(recompute ? "(the file's replaced: --recompute-normals)"
                                     : "normals: the file's, made unit"),
                std::string::npos)
          << r.err;
      const Prepared got = readWritten(dir.path() / "data/points.xyz");
      ASSERT_EQ(got.points.size(), c.points);
      for (std::size_t i = 0; i < got.points.size(); ++i) {
        EXPECT_EQ(got.points[i].z(), 0.5);
        if (recompute)
          EXPECT_GT(std::abs(got.normals[i].z()), 1 - 1e-12) << got.normals[i].transpose();
        else
          EXPECT_LT((got.normals[i] - supplied).norm(), 1e-7) << got.normals[i].transpose();
      }
    }
  }
}

TEST(PrepareProgram, ReadsPcdAndPlyCloudsAndRefusesSurfaceOnThem) {
  const std::vector<Vector3d> v = gridPoints();
  TempDir dir;
  // PCD without normals: PCA's, normal to the plane, and every point.
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "ascii");
    writeFile(dir.path() / "plane.pcd", pcd(v, {}, binary));
    const PrepareRun r = runPrepare(dir.path(), "plane.pcd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("point cloud of 30 points; normals: PCA"), std::string::npos) << r.err;
    const Prepared got = readWritten(dir.path() / "data/points.xyz");
    ASSERT_EQ(got.points.size(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(got.points[i], v[i]);
      EXPECT_GT(std::abs(got.normals[i].z()), 1 - 1e-12) << got.normals[i].transpose();
    }
    fs::remove_all(dir.path() / "data");
  }
  // A NaN point ("no return") refuses the file unless --drop-nan skips it.
  std::string withNaN = pcd(v, {}, false);
  withNaN.replace(withNaN.find("POINTS 30"), 9, "POINTS 31");
  withNaN.replace(withNaN.find("WIDTH 30"), 8, "WIDTH 31");
  withNaN += "nan nan nan\n";
  writeFile(dir.path() / "holes.pcd", withNaN);
  PrepareRun r = runPrepare(dir.path(), "holes.pcd");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read holes.pcd: line 42 (point 30): x is NaN (--drop-nan skips"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "data/points.xyz"));
  r = runPrepare(dir.path(), "--drop-nan holes.pcd");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("holes.pcd: 1 points with a NaN skipped (--drop-nan)"), std::string::npos)
      << r.err;
  EXPECT_EQ(readWritten(dir.path() / "data/points.xyz").points.size(), v.size());
  fs::remove_all(dir.path() / "data");

  // A PLY cloud of doubles keeps them (assimp rounded them to floats: 0.1
  // became 0.10000000149011612).
  std::string doubles =
      "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty double x\n"
      "property double y\nproperty double z\nend_header\n";
  for (double value : {0.1, 0.2, 0.3, 1.1, 0.2, 0.3, 0.1, 1.2, 0.3}) putBinary(doubles, value);
  writeFile(dir.path() / "doubles.ply", doubles);
  r = runPrepare(dir.path(), "doubles.ply");
  ASSERT_EQ(r.status, 0) << r.err;
  const Prepared exact = readWritten(dir.path() / "data/points.xyz");
  ASSERT_EQ(exact.points.size(), 3u);
  EXPECT_EQ(exact.points[0], Vector3d(0.1, 0.2, 0.3)) << exact.points[0].transpose();
  fs::remove_all(dir.path() / "data");

  // --surface needs triangles: every kind of point cloud refuses it.
  writeFile(dir.path() / "cloud.xyz", "0 0 0\n1 0 0\n0 1 0\n");
  writeFile(dir.path() / "cloud.ply", plyWithNormals(v, gridNormals()));
  for (const char* file : {"cloud.xyz", "cloud.ply", "plane.pcd"}) {
    SCOPED_TRACE(file);
    r = runPrepare(dir.path(), std::string("--surface 100 ") + file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(file) +
                         ": --surface samples the triangles of a mesh, but this file is a point "
                         "cloud (no faces)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "data/points.xyz"));
  }
}

TEST(PrepareProgram, VoxelKeepsTheMeanOfEachOccupiedCube) {
  // Smallest coordinates 0, cubes of 1 from -0.5: the first three points
  // share cube (0, 0, 0), the last two cube (2, 0, 0).
  TempDir dir;
  writeFile(dir.path() / "cloud.xyz",
            "0 0 0 1 0 0\n0.2 0.1 0 0 1 0\n0.4 0.2 0.3 1 0 0\n2 0 0 0 0 1\n2.4 0 0.1 0 0 1\n");
  PrepareRun r = runPrepare(dir.path(), "--voxel 1 cloud.xyz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("5 points in 2 cubes"), std::string::npos) << r.err;
  const Prepared got = readWritten(dir.path() / "data/points.xyz");
  ASSERT_EQ(got.points.size(), 2u);
  EXPECT_LT((got.points[0] - Vector3d(0.2, 0.1, 0.1)).norm(), 1e-12) << got.points[0].transpose();
  EXPECT_LT((got.points[1] - Vector3d(2.2, 0, 0.05)).norm(), 1e-12) << got.points[1].transpose();
  EXPECT_LT((got.normals[0] - Vector3d(2, 1, 0).normalized()).norm(), 1e-12);
  EXPECT_LT((got.normals[1] - Vector3d(0, 0, 1)).norm(), 1e-12);
  // Then --sample draws from the cubes' points.
  r = runPrepare(dir.path(), "--voxel 1 --sample 1 cloud.xyz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readWritten(dir.path() / "data/points.xyz").points.size(), 1u);
  fs::remove_all(dir.path() / "data");
  for (const char* args : {"--voxel 0 cloud.xyz", "--voxel -1 cloud.xyz", "--voxel x cloud.xyz",
                           "--voxel nan cloud.xyz", "cloud.xyz --voxel"}) {
    SCOPED_TRACE(args);
    r = runPrepare(dir.path(), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--voxel needs a size > 0"), std::string::npos) << r.err;
  }
  r = runPrepare(dir.path(), "--voxel 1e-300 cloud.xyz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("too small"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "data/points.xyz"));
}

// ---------------------------------------------------------------- --orient-toward

// Points on the inner walls of the box [0, 4] x [0, 3] x [0, 2.5], a room,
// on a grid of spacing 0.25 that keeps off its edges; the inward normal of
// each point's wall, and whether its 10 nearest neighbours all lie on that
// wall (0.75 or more from its edges).
struct Room {
  std::vector<Vector3d> points, inward;
  std::vector<char> interior;
};
Room boxRoom() {
  const Vector3d size(4, 3, 2.5);
  Room room;
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side) {
      const int u = (axis + 1) % 3, v = (axis + 2) % 3;
      for (double a = 0.25; a < size[u] - 0.1; a += 0.25)
        for (double b = 0.25; b < size[v] - 0.1; b += 0.25) {
          Vector3d p;
          p[axis] = side * size[axis];
          p[u] = a;
          p[v] = b;
          Vector3d n = Vector3d::Zero();
          n[axis] = side ? -1 : 1;
          room.points.push_back(p);
          room.inward.push_back(n);
          room.interior.push_back(std::min(a, size[u] - a) >= 0.75 - 1e-9 &&
                                  std::min(b, size[v] - b) >= 0.75 - 1e-9);
        }
    }
  return room;
}

std::string pointText(const std::vector<Vector3d>& points) {
  std::ostringstream s;
  s.precision(17);
  for (const Vector3d& p : points) s << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
  return s.str();
}

TEST(PrepareProgram, OrientTowardTurnsARoomsNormalsToTheSensor) {
  const Room room = boxRoom();
  const Vector3d sensor(1.0, 1.25, 1.5);  // inside, off the centre
  TempDir dir;
  writeFile(dir.path() / "room.xyz", pointText(room.points));
  // The sensor's pose, rotated: only its position counts.
  writeFile(dir.path() / "pose.txt",
            "# the scanner's layout\n0 -1 0 1\n1 0 0 1.25\n0 0 1 1.5\n0 0 0 1\n");
  struct Case {
    const char* args;
    bool towardSensor;  // else the centroid rule: away from the room's middle
  };
  for (const Case& c : {Case{"room.xyz", false}, Case{"--orient-toward 1,1.25,1.5 room.xyz", true},
                        Case{"--orient-toward pose.txt room.xyz", true}}) {
    SCOPED_TRACE(c.args);
    const PrepareRun r = runPrepare(dir.path(), c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Prepared got = readWritten(dir.path() / "data/points.xyz");
    ASSERT_EQ(got.points.size(), room.points.size());
    int toward = 0, interior = 0;
    for (std::size_t i = 0; i < room.points.size(); ++i) {
      ASSERT_EQ(got.points[i], room.points[i]);
      const bool seen = got.normals[i].dot(sensor - got.points[i]) > 0;
      if (c.towardSensor) {
        EXPECT_TRUE(seen) << got.points[i].transpose();
      }
      if (!room.interior[i]) continue;
      ++interior;
      toward += seen;
      const Vector3d n = c.towardSensor ? room.inward[i] : Vector3d(-room.inward[i]);
      EXPECT_LT((got.normals[i] - n).norm(), 1e-9)
          << got.points[i].transpose() << ": " << got.normals[i].transpose();
    }
    EXPECT_GT(interior, 100);
    EXPECT_EQ(toward, c.towardSensor ? interior : 0);
  }
}

TEST(PrepareProgram, OrientTowardTakesTheNearestViewpoint) {
  // A sheet z = 0, seen from above on its left half and from below on its right.
  std::vector<Vector3d> sheet;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 6; ++j) sheet.emplace_back(0.5 * i - 2.75, 0.5 * j, 0);
  TempDir dir;
  writeFile(dir.path() / "sheet.xyz", pointText(sheet));
  writeFile(dir.path() / "poses.txt",
            "1 0 0 -2\n0 1 0 1\n0 0 1 1\n0 0 0 1\n"
            "1 0 0 2\n0 1 0 1\n0 0 1 -1\n0 0 0 1\n");
  const PrepareRun r = runPrepare(dir.path(), "--orient-toward poses.txt sheet.xyz");
  ASSERT_EQ(r.status, 0) << r.err;
  const Prepared got = readWritten(dir.path() / "data/points.xyz");
  ASSERT_EQ(got.points.size(), sheet.size());
  for (std::size_t i = 0; i < got.points.size(); ++i)
    EXPECT_LT((got.normals[i] - Vector3d(0, 0, got.points[i].x() < 0 ? 1 : -1)).norm(), 1e-12)
        << got.points[i].transpose() << ": " << got.normals[i].transpose();
}

TEST(PrepareProgram, OrientTowardRefusesWhatIsNoViewpoint) {
  TempDir dir;
  writeFile(dir.path() / "in.xyz", "0 0 0\n1 0 0\n0 1 0\n1 1 0\n");
  writeFile(dir.path() / "scaled.txt", "2 0 0 0\n0 2 0 0\n0 0 2 0\n0 0 0 1\n");
  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  for (const Case& c :
       {Case{"--orient-toward 1,2 in.xyz", 2, "'1,2' is neither X,Y,Z"},
        Case{"--orient-toward 1,2,x in.xyz", 2, "'1,2,x' is neither X,Y,Z"},
        Case{"--orient-toward 1,2,nan in.xyz", 2, "is neither X,Y,Z"},
        Case{"--orient-toward 1,2,3,4 in.xyz", 2, "is neither X,Y,Z"},
        Case{"--orient-toward ,1,2 in.xyz", 2, "is neither X,Y,Z"},
        Case{"--orient-toward 1e999,0,0 in.xyz", 2, "is neither X,Y,Z"},
        Case{"in.xyz --orient-toward", 2, "--orient-toward needs X,Y,Z or a pose file"},
        Case{"--orient-toward scaled.txt in.xyz", 1, "cannot read scaled.txt: pose 1"}}) {
    SCOPED_TRACE(c.args);
    const PrepareRun r = runPrepare(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "data/points.xyz"));
  }
}

}  // namespace
}  // namespace icp
