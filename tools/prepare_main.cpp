// icpbench-prepare: writes the points.xyz (and transform.txt) that icpbench
// reads, from a triangle mesh or a bare point cloud.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

#include "icpbench/prepare.h"
#include "program/cloud_reader.h"
#include "prepare.h"
#include "scan.h"
#include "solvers/safe_files.h"
#include "surface.h"

#ifndef ICPBENCH_VERSION
// Fallback text that --version prints when the build does not define ICPBENCH_VERSION.
#define ICPBENCH_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using namespace icp::prepare;

// Printed in full on --help, and after every command-line error's message by usageError.
const char* kUsage =
    "usage: icpbench-prepare [options] INPUT [OUT_DIR]\n"
    "Writes OUT_DIR/points.xyz (default OUT_DIR: data), one 'x y z nx ny nz' line per\n"
    "point with unit normals, from INPUT:\n"
    "  a triangle mesh (PLY ascii or binary, OBJ, STL, OFF, or any format assimp reads):\n"
    "    the vertices the triangles use, identical positions merged, each with the\n"
    "    unit area-weighted normal of its triangles (the face winding picks the side)\n"
    "  a bare point cloud (PLY without faces, PCD ascii, binary or binary_compressed,\n"
    "    or text .xyz .txt .pts .asc .csv with x y z first on each line): normals by\n"
    "    principal component analysis of each point and its K nearest neighbours,\n"
    "    oriented consistently along a minimum spanning tree of the neighbour graph,\n"
    "    pointing away from the centroid on balance\n"
    "  Normals the input holds (PLY nx ny nz, PCD normal_x normal_y normal_z, six\n"
    "  numbers per text line) are kept, made unit, instead.\n"
    "options:\n"
    "  --surface N     a mesh's surface instead of its vertices: N points uniform by\n"
    "                  area, each with its triangle's normal (the file's vertex normals\n"
    "                  interpolated, or the face normal), drawn with --seed\n"
    "  --even          with --surface: draw 5 N points and thin them to N evenly\n"
    "                  spaced ones (Poisson-disk sample elimination)\n"
    "  --recompute-normals\n"
    "                  ignore the input's normals and compute them as above\n"
    "  --voxel SIZE    one point per occupied cube of side SIZE: the mean of its points,\n"
    "                  with their mean normal made unit (after --orient-toward,\n"
    "                  before --sample)\n"
    "  --sample N      keep N of the points, chosen uniformly at random (reproducible)\n"
    "  --seed S        seed of --sample and --surface (default 1)\n"
    "  --neighbours K  neighbours for the normals of a point cloud (default 10)\n"
    "  --orient-toward X,Y,Z | FILE\n"
    "                  turn each normal written toward the viewpoint X,Y,Z, or toward\n"
    "                  the nearest of the positions of FILE's poses (4x4 matrices, as\n"
    "                  icpbench-scan --poses reads them), instead of the usual rule: for\n"
    "                  a scene scanned from inside, such as a room\n"
    "  --drop-nan      skip the points of a PLY or PCD cloud with a NaN coordinate or\n"
    "                  normal component (and say how many) instead of refusing the file\n"
    "  --transform a0 a1 a2 tx ty tz\n"
    "                  also write OUT_DIR/transform.txt: angles about z, x, z (radians)\n"
    "                  and a translation, the misalignment icpbench applies\n"
    "  --version       print 'icpbench-prepare VERSION' and stop\n"
    "Exit status: 0 written, 1 input or output error, 2 command-line error.\n";

// Every command-line error goes through here, and its result is returned straight from main, so
// such errors always exit with status 2 rather than 1.
int usageError(const std::string& message) {
  std::cerr << "icpbench-prepare: " << message << '\n' << kUsage;
  return 2;
}

// The leading-digit test rejects what strtoull would otherwise accept: leading spaces, a '+', and
// a '-' that would wrap "-1" to the largest value. errno is cleared first so that ERANGE flags
// overflow. For example, "12x" fails because end stops at 'x', "99999999999999999999" fails on
// ERANGE, and "" fails the first test.
bool parseCount(const char* text, unsigned long long& value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return *end == '\0' && errno == 0;
}

// Leading whitespace is refused because strtod would skip it silently. Any strtod syntax passes,
// including exponents and hex. "inf", "nan" and "1e400", which overflows to infinity, all parse
// but fail the isfinite test.
bool isFiniteNumber(const char* text) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  return *end == '\0' && std::isfinite(v);
}

// "X,Y,Z": three finite numbers separated by commas.
bool parsePoint(const std::string& text, Vector3d& point) {
  // The first two parts end at a comma and the third runs to the end of the text. The comma test
  // inside the loop can only trip on that last part, so "1,2,3,4" fails on "3,4". "1,2" fails
  // because no second comma is found, and "1,,3" fails on the empty part. On failure, point may
  // already be partly written.
  std::size_t from = 0;
  for (int k = 0; k < 3; ++k) {
    const std::size_t comma = k < 2 ? text.find(',', from) : text.size();
    if (comma == std::string::npos) return false;
    const std::string part = text.substr(from, comma - from);
    if (part.find(',') != std::string::npos || !isFiniteNumber(part.c_str())) return false;
    point[k] = std::strtod(part.c_str(), nullptr);
    from = comma + 1;
  }
  return true;
}

// Flips each normal that points away from the nearest viewpoint.
void orientToward(const std::vector<Vector3d>& points, const std::vector<Vector3d>& viewpoints,
                  std::vector<Vector3d>& normals) {
  // Each point is checked against every viewpoint, so the cost is points times viewpoints.
  // viewpoints must not be empty. On a tie the earlier viewpoint is kept because the test is a
  // strict <. A normal exactly perpendicular to the sight line (dot 0) is left as it is.
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Vector3d* nearest = &viewpoints[0];
    for (const Vector3d& v : viewpoints)
      if ((v - points[i]).squaredNorm() < (*nearest - points[i]).squaredNorm()) nearest = &v;
    if (normals[i].dot(*nearest - points[i]) < 0) normals[i] = -normals[i];
  }
}

// Drops the points whose normal is zero (none, or not usable) and says how
// many, as `what`.
void dropWithoutNormal(std::vector<Vector3d>& points, std::vector<Vector3d>& normals,
                       const char* what) {
  // Compacts both vectors in place and keeps the order. points must be at least as long as
  // normals, because the loop runs over normals. The message is printed only when something was
  // dropped.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < normals.size(); ++i) {
    if (normals[i].isZero()) continue;
    points[kept] = points[i];
    normals[kept++] = normals[i];
  }
  if (const std::size_t dropped = points.size() - kept)
    std::cerr << "icpbench-prepare: " << dropped << ' ' << what << " dropped\n";
  points.resize(kept);
  normals.resize(kept);
}

// Summary wording for normals taken from the input, used for both meshes and point clouds.
const char* kKeptNormals = "the file's, made unit";

// " (the file's replaced: --recompute-normals)" when there were normals to replace.
std::string replaced(bool had) { return had ? " (the file's replaced: --recompute-normals)" : ""; }

}  // namespace

// A function-try-block, so an exception from anywhere below ends with status 1. Running out of
// memory gets its own message, and any other exception prints its what().
int main(int argc, char** argv) try {
  // surface 0 means the vertices (or points) are written, not a surface sample. The defaults seed
  // 1 and neighbours 10 match kUsage.
  unsigned long long sample = 0, seed = 1, neighbours = 10, surface = 0;
  bool sampling = false, even = false, recompute = false, dropNaN = false;
  double voxel = 0;  // 0: no voxel grid
  // These point into argv and are written to transform.txt exactly as typed once they have passed
  // isFiniteNumber, so no digits are lost to reformatting.
  const char* transform[6] = {};
  bool haveTransform = false;
  std::vector<Vector3d> viewpoints;
  std::string viewpointFile;
  std::string input, outDir = "data";
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Help and version stop at once, even if later arguments would be errors. Arguments before
    // them have already been checked.
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "icpbench-prepare " ICPBENCH_VERSION "\n";
      return 0;
    }
    // The four counting options share one parse, so each needs a plain decimal whole number; the
    // range each accepts is checked per option below.
    if (a == "--sample" || a == "--seed" || a == "--neighbours" || a == "--surface") {
      unsigned long long value;
      if (i + 1 >= argc || !parseCount(argv[i + 1], value))
        return usageError(a + " needs a whole number");
      ++i;
      if (a == "--sample") {
        if (value == 0) return usageError("--sample needs at least 1 point");
        sample = value;
        sampling = true;
      } else if (a == "--surface") {
        // icpbench counts its points in an int.
        if (value == 0 || value > 2147483647)
          return usageError("--surface needs from 1 to 2147483647 points");
        surface = value;
      } else if (a == "--seed") {
        seed = value;
      } else {
        // k is at least 2 and at most 1000. It is capped again later by the number of points.
        if (value < 2 || value > 1000) return usageError("--neighbours must be from 2 to 1000");
        neighbours = value;
      }
    } else if (a == "--voxel") {
      // isFiniteNumber already rules out "nan" and "inf", and the > 0 test also refuses zero and
      // negatives. voxel therefore stays 0 only when --voxel is absent.
      if (i + 1 >= argc || !isFiniteNumber(argv[i + 1]) || !(std::strtod(argv[i + 1], nullptr) > 0))
        return usageError("--voxel needs a size > 0");
      voxel = std::strtod(argv[++i], nullptr);
    } else if (a == "--even") {
      even = true;
    } else if (a == "--recompute-normals") {
      recompute = true;
    } else if (a == "--drop-nan") {
      dropNaN = true;
    } else if (a == "--orient-toward") {
      // A later --orient-toward replaces an earlier one, because both the point and the file name
      // are cleared. The argument is tried as X,Y,Z first, so a file whose name parses as three
      // numbers is taken as a point.
      if (i + 1 >= argc) return usageError("--orient-toward needs X,Y,Z or a pose file");
      const std::string where = argv[++i];
      Vector3d point;
      viewpoints.clear();
      viewpointFile.clear();
      if (parsePoint(where, point)) {
        viewpoints.push_back(point);
      } else {
        std::error_code ec;
        // The error_code overload makes an unreadable path count as missing instead of throwing.
        if (!fs::exists(where, ec))
          return usageError("--orient-toward: '" + where +
                            "' is neither X,Y,Z (three finite numbers) nor a pose file");
        viewpointFile = where;
      }
    } else if (a == "--transform") {
      // i + 6 >= argc means fewer than six arguments follow the option.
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
  // These cross-option checks come after the whole loop, so they hold whatever order the options
  // were given in.
  if (positional == 0) return usageError("no INPUT given");
  if (even && !surface) return usageError("--even needs --surface N");
  if (surface && sampling)
    return usageError("--surface N already gives the number of points: no --sample with it");
  // The elimination numbers its points in 32 bits.
  if (even && surface > 800000000) return usageError("--surface with --even takes at most 800000000 points");

  Mesh mesh;
  std::string error;

  // As icpbench does with its outputs: never onto the input, never through a link.
  const fs::path pointsPath = fs::path(outDir) / "points.xyz";
  const fs::path transformPath = fs::path(outDir) / "transform.txt";
  // The input is compared against every output, and an output that is a link is refused. Both
  // checks run before anything is read or written. A name clash is a command-line error (status
  // 2); a link is an output error (status 1).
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

  // Read only now, after all options are parsed, so the pose positions become the only viewpoints.
  // Only each pose's translation t is used.
  if (!viewpointFile.empty()) {
    icp::InputFile in(viewpointFile);
    if (!in.refusal().empty()) {
      std::cerr << "icpbench-prepare: " << in.refusal() << '\n';
      return 1;
    }
    std::vector<icp::scan::Pose> poses;
    // When the stream did not open, error was never filled in, hence the separate message.
    if (!in || !icp::scan::readPoses(in, poses, error)) {
      std::cerr << "icpbench-prepare: cannot read " << viewpointFile << ": "
                << (in ? error : std::string("cannot open the file")) << '\n';
      return 1;
    }
    for (const icp::scan::Pose& pose : poses) viewpoints.push_back(pose.t);
  }

  // PCD and PLY point clouds through the point-cloud reader icpbench uses;
  // meshes through readMeshFile (PLY by the same reader, the other formats
  // by assimp); text as always.
  const Content content = sniffContent(input);
  // Chosen by content rather than extension: PCD, and PLY without faces, go to the cloud reader,
  // while a PLY with faces goes to readMeshFile like the other mesh formats.
  const bool viaReader =
      content == Content::Pcd || (content == Content::Ply && !plyDeclaresFaces(input));
  bool ok;
  std::size_t droppedNaN = 0;
  if (viaReader) {
    icp::CloudReadOptions options;
    options.dropNaN = dropNaN;
    icp::Cloud cloud;
    const icp::CloudStatus status = icp::readCloud(input, options, cloud);
    if (!status) {
      std::cerr << "icpbench-prepare: cannot read " << status.message
                << (status.kind == icp::CloudStatus::NaNPoint
                        ? " (--drop-nan skips such points)"
                        : "")
                << '\n';
      return 1;
    }
    mesh.vertices = std::move(cloud.points);
    mesh.normals = std::move(cloud.normals);
    droppedNaN = cloud.droppedNaN;
    // The comma expression sets error and yields false for a file that holds no points.
    ok = !mesh.vertices.empty() || (error = "no points in the file", false);
  } else if (content == Content::Other && isPointTextFile(input)) {
    std::ifstream in(input);
    ok = in ? readPointText(in, mesh.vertices, mesh.normals, error)
            : (error = "cannot open the file", false);
  } else {
    ok = readMeshFile(input, mesh, error);
    // Only PLY's vertex normals are the vertices' own: STL repeats each
    // facet's normal at its corners, OBJ gives one per face corner.
    if (content != Content::Ply) mesh.normals.clear();
  }
  // A single report covers all three read paths, because each one fills error.
  if (!ok) {
    std::cerr << "icpbench-prepare: cannot read " << input << ": " << error << '\n';
    return 1;
  }
  if (droppedNaN)
    std::cerr << "icpbench-prepare: " << input << ": " << droppedNaN
              << " points with a NaN skipped (--drop-nan)\n";
  // Recorded before --recompute-normals clears them, so that the summary can say the file's
  // normals were replaced.
  const bool hadNormals = !mesh.normals.empty();
  if (recompute) mesh.normals.clear();
  // Runs after the possible clear, so recomputed normals are never touched here.
  makeUnit(mesh.normals);

  // Counted before welding and dropping, for the summary only.
  const std::size_t read = mesh.vertices.size();
  // The cloud reader and the text reader leave triangles empty, so only readMeshFile can make this
  // true.
  const bool isMesh = !mesh.triangles.empty();
  if (surface && !isMesh) {
    std::cerr << "icpbench-prepare: " << input
              << ": --surface samples the triangles of a mesh, but this file is a point cloud"
                 " (no faces)\n";
    return 1;
  }
  std::vector<Vector3d> points, normals;
  if (surface) {
    // Checked on the mesh vertices before sampling, and again on the samples afterwards.
    if (const std::string refusal = coordinatesTooLarge(mesh.vertices); !refusal.empty()) {
      std::cerr << "icpbench-prepare: " << input << ": " << refusal << '\n';
      return 1;
    }
    const double area = surfaceArea(mesh.vertices, mesh.triangles);
    std::cerr << "icpbench-prepare: " << input << ": mesh of " << mesh.triangles.size()
              << " triangles, " << read << " vertices stored, area " << area << "; " << surface
              << " points uniform by area (seed " << seed << ")";
    if (even) std::cerr << ", thinned from " << 5 * surface << " to an even spacing";
    std::cerr << "; normals: "
              << (mesh.normals.empty() ? "the triangles' own" + replaced(hadNormals)
                                       : std::string("the file's vertex normals interpolated, made unit"))
              << '\n';
    // The summary above is printed first so that it shows the bad area. The !(area > 0) test also
    // catches NaN.
    if (!(area > 0) || !std::isfinite(area)) {
      std::cerr << "icpbench-prepare: no triangle has an area to sample\n";
      return 1;
    }
    // Only bad_alloc is caught here, to name the point count. Other exceptions reach main's
    // handler.
    try {
      SurfaceSample drawn =
          sampleSurface(mesh.vertices, mesh.triangles, mesh.normals, even ? 5 * surface : surface, seed);
      if (even) {
        // kept holds indices into the 5 N draw. The selected points and their normals are moved to
        // the front, then both vectors are cut to size.
        const std::vector<std::size_t> kept = eliminateSamples(drawn.points, surface, area);
        for (std::size_t i = 0; i < kept.size(); ++i) {
          drawn.points[i] = drawn.points[kept[i]];
          drawn.normals[i] = drawn.normals[kept[i]];
        }
        drawn.points.resize(kept.size());
        drawn.normals.resize(kept.size());
      }
      points = std::move(drawn.points);
      normals = std::move(drawn.normals);
    } catch (const std::bad_alloc&) {
      std::cerr << "icpbench-prepare: not enough memory for " << (even ? 5 * surface : surface)
                << " points\n";
      return 1;
    }
    // More points lower icpbench's limit.
    if (const std::string refusal = coordinatesTooLarge(points); !refusal.empty()) {
      std::cerr << "icpbench-prepare: " << input << ": " << refusal << '\n';
      return 1;
    }
  } else {
    // Welding runs on meshes and clouds alike, so duplicate positions are merged before normals
    // are chosen or estimated, and the coordinate check sees the welded set.
    const WeldCounts counts = weldVertices(mesh);
    if (const std::string refusal = coordinatesTooLarge(mesh.vertices); !refusal.empty()) {
      std::cerr << "icpbench-prepare: " << input << ": " << refusal << '\n';
      return 1;
    }
    // Decided after welding and after the possible --recompute-normals clear.
    const bool keep = !mesh.normals.empty();
    std::cerr << "icpbench-prepare: " << input << ": ";
    if (isMesh) {
      std::cerr << "mesh of " << mesh.triangles.size() << " triangles, " << read
                << " vertices stored";
      if (counts.merged) std::cerr << ", " << counts.merged << " repeated positions merged";
      if (counts.unreferenced) std::cerr << ", " << counts.unreferenced << " unreferenced dropped";
      if (keep) {
        std::cerr << "; normals: " << kKeptNormals << '\n';
        normals = std::move(mesh.normals);
        dropWithoutNormal(mesh.vertices, normals, "vertices without a usable normal in the file");
      } else {
        std::cerr << "; normals: unit area-weighted triangle normals" << replaced(hadNormals)
                  << '\n';
        normals = areaWeightedNormals(mesh);
        // A vertex of degenerate triangles only has no normal and is left out.
        dropWithoutNormal(mesh.vertices, normals,
                          "vertices without a normal (degenerate triangles only)");
      }
    } else {
      std::cerr << "point cloud of " << read << " points";
      if (counts.merged) std::cerr << ", " << counts.merged << " repeated positions merged";
      if (keep) {
        std::cerr << "; normals: " << kKeptNormals << '\n';
        normals = std::move(mesh.normals);
        dropWithoutNormal(mesh.vertices, normals, "points without a usable normal in the file");
      } else {
        if (mesh.vertices.size() < 3) {
          std::cerr << "\nicpbench-prepare: need at least 3 distinct points to estimate normals\n";
          return 1;
        }
        // k is capped at n - 1 so each point has enough neighbours: 5 distinct points with the
        // default 10 give k = 4. Fewer than 3 points were refused above.
        const int k =
            static_cast<int>(std::min<unsigned long long>(neighbours, mesh.vertices.size() - 1));
        std::cerr << "; normals: PCA of each point and its " << k << " nearest neighbours, "
                  << (viewpoints.empty()
                          ? "oriented consistently along a minimum spanning tree of the neighbour "
                            "graph, pointing away from the centroid on balance"
                          : "each turned toward its nearest viewpoint (--orient-toward)")
                  << replaced(hadNormals) << '\n';
        std::vector<int> graph;
        // graph is filled by pcaNormals and reused by orientNormals. With viewpoints, the
        // spanning-tree orientation is skipped because orientToward sets every sign afterwards.
        normals = pcaNormals(mesh.vertices, k, graph);
        if (viewpoints.empty()) orientNormals(mesh.vertices, graph, k, normals);
      }
    }
    points = std::move(mesh.vertices);
  }
  // Possible when every vertex or point lacked a usable normal.
  if (points.empty()) {
    std::cerr << "icpbench-prepare: no point left to write\n";
    return 1;
  }

  // Applied to whatever was produced, sampled surface or vertices, and before --voxel so that the
  // cube means average normals that already agree in sign.
  if (!viewpoints.empty()) {
    orientToward(points, viewpoints, normals);
    std::cerr << "icpbench-prepare: normals turned toward the nearest of " << viewpoints.size()
              << (viewpoints.size() == 1 ? " viewpoint\n" : " viewpoints\n");
  }

  if (voxel > 0) {
    // voxelDownSample takes 3 x N matrices with one point per column, so the vectors are copied in
    // and the result is copied back out.
    icpbench::Cloud cloud{icpbench::Points(3, static_cast<Eigen::Index>(points.size())),
                          icpbench::Points(3, static_cast<Eigen::Index>(points.size()))};
    for (std::size_t i = 0; i < points.size(); ++i) {
      cloud.points.col(static_cast<Eigen::Index>(i)) = points[i];
      cloud.normals.col(static_cast<Eigen::Index>(i)) = normals[i];
    }
    icpbench::Cloud kept;
    try {
      // A size that voxelDownSample refuses is reported as a --voxel error, with status 1.
      kept = icpbench::voxelDownSample(cloud, voxel);
    } catch (const std::invalid_argument& e) {
      std::cerr << "icpbench-prepare: --voxel: " << e.what() << '\n';
      return 1;
    }
    std::cerr << "icpbench-prepare: --voxel " << voxel << ": " << points.size()
              << " points in " << kept.points.cols() << " cubes\n";
    points.resize(static_cast<std::size_t>(kept.points.cols()));
    normals.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      points[i] = kept.points.col(static_cast<Eigen::Index>(i));
      normals[i] = kept.normals.col(static_cast<Eigen::Index>(i));
    }
  }

  if (sampling) {
    // When N is not below the count, nothing is drawn and the note says so. --seed only matters
    // here or for --surface, and the two options exclude each other.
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
  // A failure to create the directory is not reported here; it shows up as the write failure
  // below.
  fs::create_directories(outDir, ec);
  {
    // The scope closes the file before the summary line. The state is checked after close() so
    // that errors that surface only when the file is closed are caught too.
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
    // Six fields on one line, separated by spaces, exactly as they were typed.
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
} catch (const std::bad_alloc&) {
  std::cerr << "icpbench-prepare: not enough memory\n";
  return 1;
} catch (const std::exception& e) {
  std::cerr << "icpbench-prepare: " << e.what() << '\n';
  return 1;
}
