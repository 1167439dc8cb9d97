// icpbench-prepare: writes the points.xyz (and transform.txt) that icpbench
// reads, from a triangle mesh or a bare point cloud.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "prepare.h"
#include "solvers/safe_files.h"

#ifndef ICPBENCH_VERSION
#define ICPBENCH_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using namespace icp::prepare;

const char* kUsage =
    "usage: icpbench-prepare [options] INPUT [OUT_DIR]\n"
    "Writes OUT_DIR/points.xyz (default OUT_DIR: data), one 'x y z nx ny nz' line per\n"
    "point with unit normals, from INPUT:\n"
    "  a triangle mesh (PLY ascii or binary, OBJ, STL, OFF, or any format assimp reads):\n"
    "    the vertices the triangles use, identical positions merged, each with the\n"
    "    unit area-weighted normal of its triangles (the face winding picks the side)\n"
    "  a bare point cloud (PLY without faces, or text .xyz .txt .pts .asc .csv with\n"
    "    x y z first on each line): normals by principal component analysis of each\n"
    "    point and its K nearest neighbours, oriented consistently along a minimum\n"
    "    spanning tree of the neighbour graph, pointing away from the centroid on balance\n"
    "options:\n"
    "  --sample N      keep N of the points, chosen uniformly at random (reproducible)\n"
    "  --seed S        seed of --sample (default 1)\n"
    "  --neighbours K  neighbours for the normals of a point cloud (default 10)\n"
    "  --transform a0 a1 a2 tx ty tz\n"
    "                  also write OUT_DIR/transform.txt: angles about z, x, z (radians)\n"
    "                  and a translation, the misalignment icpbench applies\n"
    "  --version       print 'icpbench-prepare VERSION' and stop\n"
    "Exit status: 0 written, 1 input or output error, 2 command-line error.\n";

int usageError(const std::string& message) {
  std::cerr << "icpbench-prepare: " << message << '\n' << kUsage;
  return 2;
}

bool parseCount(const char* text, unsigned long long& value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return *end == '\0' && errno == 0;
}

bool isFiniteNumber(const char* text) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  return *end == '\0' && std::isfinite(v);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long sample = 0, seed = 1, neighbours = 10;
  bool sampling = false;
  const char* transform[6] = {};
  bool haveTransform = false;
  std::string input, outDir = "data";
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "icpbench-prepare " ICPBENCH_VERSION "\n";
      return 0;
    }
    if (a == "--sample" || a == "--seed" || a == "--neighbours") {
      unsigned long long value;
      if (i + 1 >= argc || !parseCount(argv[i + 1], value))
        return usageError(a + " needs a whole number");
      ++i;
      if (a == "--sample") {
        if (value == 0) return usageError("--sample needs at least 1 point");
        sample = value;
        sampling = true;
      } else if (a == "--seed") {
        seed = value;
      } else {
        if (value < 2 || value > 1000) return usageError("--neighbours must be from 2 to 1000");
        neighbours = value;
      }
    } else if (a == "--transform") {
      if (i + 6 >= argc) return usageError("--transform needs six numbers");
      for (int k = 0; k < 6; ++k) {
        if (!isFiniteNumber(argv[i + 1 + k]))
          return usageError("--transform: '" + std::string(argv[i + 1 + k]) +
                            "' is not a finite number");
        transform[k] = argv[i + 1 + k];
      }
      i += 6;
      haveTransform = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      return usageError("unknown option '" + a + "'");
    } else if (positional == 0) {
      input = a;
      ++positional;
    } else if (positional == 1) {
      outDir = a;
      ++positional;
    } else {
      return usageError("unexpected argument '" + a + "'");
    }
  }
  if (positional == 0) return usageError("no INPUT given");

  // As icpbench does with its outputs: never onto the input, never through a link.
  const fs::path pointsPath = fs::path(outDir) / "points.xyz";
  const fs::path transformPath = fs::path(outDir) / "transform.txt";
  std::vector<icp::NamedFile> outputs = {
      {"the output " + pointsPath.string(), pointsPath.string()}};
  if (haveTransform)
    outputs.push_back({"the output " + transformPath.string(), transformPath.string()});
  if (const std::string conflict = icp::sameFileConflict({{"the input " + input, input}}, outputs);
      !conflict.empty())
    return usageError(conflict);
  if (const std::string refusal = icp::linkedOutput(outputs); !refusal.empty()) {
    std::cerr << "icpbench-prepare: " << refusal << '\n';
    return 1;
  }

  Mesh mesh;
  std::string error;
  const bool text = isPointTextFile(input);
  bool ok;
  if (text) {
    std::ifstream in(input);
    ok = in ? readPointText(in, mesh.vertices, error) : (error = "cannot open the file", false);
  } else {
    ok = readMeshFile(input, mesh, error);
  }
  if (!ok) {
    std::cerr << "icpbench-prepare: cannot read " << input << ": " << error << '\n';
    return 1;
  }

  const std::size_t read = mesh.vertices.size();
  const bool surface = !mesh.triangles.empty();
  const WeldCounts counts = weldVertices(mesh);
  if (const std::string refusal = coordinatesTooLarge(mesh.vertices); !refusal.empty()) {
    std::cerr << "icpbench-prepare: " << input << ": " << refusal << '\n';
    return 1;
  }
  std::vector<Vector3d> normals;
  std::cerr << "icpbench-prepare: " << input << ": ";
  if (surface) {
    std::cerr << "mesh of " << mesh.triangles.size() << " triangles, " << read
              << " vertices stored";
    if (counts.merged) std::cerr << ", " << counts.merged << " repeated positions merged";
    if (counts.unreferenced) std::cerr << ", " << counts.unreferenced << " unreferenced dropped";
    std::cerr << "; normals: unit area-weighted triangle normals\n";
    normals = areaWeightedNormals(mesh);
    // A vertex of degenerate triangles only has no normal and is left out.
    std::size_t kept = 0, dropped = 0;
    for (std::size_t i = 0; i < normals.size(); ++i) {
      if (normals[i].isZero()) {
        ++dropped;
        continue;
      }
      mesh.vertices[kept] = mesh.vertices[i];
      normals[kept++] = normals[i];
    }
    mesh.vertices.resize(kept);
    normals.resize(kept);
    if (dropped)
      std::cerr << "icpbench-prepare: " << dropped
                << " vertices without a normal (degenerate triangles only) dropped\n";
  } else {
    std::cerr << "point cloud of " << read << " points";
    if (counts.merged) std::cerr << ", " << counts.merged << " repeated positions merged";
    if (mesh.vertices.size() < 3) {
      std::cerr << "\nicpbench-prepare: need at least 3 distinct points to estimate normals\n";
      return 1;
    }
    const int k =
        static_cast<int>(std::min<unsigned long long>(neighbours, mesh.vertices.size() - 1));
    std::cerr << "; normals: PCA of each point and its " << k
              << " nearest neighbours, oriented consistently along a minimum spanning tree"
                 " of the neighbour graph, pointing away from the centroid on balance\n";
    std::vector<int> graph;
    normals = pcaNormals(mesh.vertices, k, graph);
    orientNormals(mesh.vertices, graph, k, normals);
  }
  if (mesh.vertices.empty()) {
    std::cerr << "icpbench-prepare: no point left to write\n";
    return 1;
  }

  std::vector<Vector3d> points = std::move(mesh.vertices);
  if (sampling) {
    if (sample >= points.size()) {
      std::cerr << "icpbench-prepare: --sample " << sample << " keeps all " << points.size()
                << " points\n";
    } else {
      const std::vector<std::size_t> chosen = uniformSample(points.size(), sample, seed);
      for (std::size_t i = 0; i < chosen.size(); ++i) {
        points[i] = points[chosen[i]];
        normals[i] = normals[chosen[i]];
      }
      points.resize(chosen.size());
      normals.resize(chosen.size());
    }
  }

  std::error_code ec;
  fs::create_directories(outDir, ec);
  {
    icp::OutputFile out(pointsPath.string());
    writePoints(out, points, normals);
    out.close();
    if (!out) {
      std::cerr << "icpbench-prepare: cannot write " << pointsPath.string() << '\n';
      return 1;
    }
  }
  std::cerr << "icpbench-prepare: wrote " << pointsPath.string() << " (" << points.size()
            << " points)\n";
  if (haveTransform) {
    icp::OutputFile out(transformPath.string());
    for (int k = 0; k < 6; ++k) out << transform[k] << (k < 5 ? ' ' : '\n');
    out.close();
    if (!out) {
      std::cerr << "icpbench-prepare: cannot write " << transformPath.string() << '\n';
      return 1;
    }
    std::cerr << "icpbench-prepare: wrote " << transformPath.string() << '\n';
  } else if (!fs::exists(transformPath)) {
    std::cerr << "icpbench-prepare: note: no " << transformPath.string()
              << " yet; icpbench needs one (write it with --transform)\n";
  }
  return 0;
}
