// icpbench-scan: scans of a triangle mesh by a virtual depth camera or
// spinning lidar, their overlaps, and a benchmark problem file of pairs.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "solvers/safe_files.h"
#include "scan.h"

#ifndef ICPBENCH_VERSION
#define ICPBENCH_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using namespace icp::scan;

const char* kUsage =
    "usage: icpbench-scan [options] (--camera WxH | --lidar BxS) (--views K | --poses FILE)\n"
    "                     MESH OUT_DIR\n"
    "Casts the rays of a virtual sensor at a triangle mesh (PLY, OBJ, STL, OFF or any\n"
    "format assimp reads) from several poses and writes, in OUT_DIR:\n"
    "  scan-NN.xyz       each scan, one 'x y z nx ny nz' line per return: the noisy point\n"
    "                    and its unit normal (see --normals), turned toward the sensor\n"
    "  scan-NN.pose.txt  the sensor's pose, a 4x4 matrix mapping sensor to world\n"
    "                    coordinates (the layout of icpbench's --motion)\n"
    "  overlaps.txt      'source target overlap' for every ordered pair of scans: the\n"
    "                    fraction of the source's points within --overlap-distance D of\n"
    "                    the target's surface (of the tangent plane of the nearest\n"
    "                    target point, itself within 3 D)\n"
    "  problems.txt      (world frame only) benchmark problems: 'id source target overlap\n"
    "                    t1 ... t12', pairs per overlap band, each source misplaced by the\n"
    "                    rigid 3x4 [R t] (row by row); the clouds are aligned, so the\n"
    "                    truth is the identity; paths relative to the problem file\n"
    "sensor:\n"
    "  --camera WxH        pinhole depth camera of W x H pixels\n"
    "  --fov DEG           its horizontal field of view (default 60)\n"
    "  --lidar BxS         spinning lidar of B beams and S azimuth steps per turn\n"
    "  --vfov LOW:HIGH     its beams' elevations, evenly from HIGH to LOW degrees\n"
    "                      (default -15:15)\n"
    "placement:\n"
    "  --views K           K poses on a sphere about the mesh's bounding-box centre,\n"
    "                      directions uniform (seeded), each facing the centre\n"
    "                      (camera +z, lidar +x; the lidar spins about its +z)\n"
    "  --distance D        that sphere's radius (default: the bounding-box diagonal)\n"
    "  --up x|y|z          the world axis kept upward in those views (default z)\n"
    "  --poses FILE        poses as 4x4 sensor-to-world matrices, 16 numbers each\n"
    "  --allow-inside      accept a sensor inside the mesh's bounding box\n"
    "noise:\n"
    "  --sigma A[:B]       range noise along the ray, sd = A + B * range^2 (default 0)\n"
    "  --max-incidence DEG drop returns hitting the surface at more than DEG degrees\n"
    "                      from its normal (default 90: none dropped)\n"
    "  --max-range R       no return beyond R (default: none)\n"
    "  --spurious F        each eligible return becomes spurious with probability F\n"
    "  --spurious-kind uniform|mixed\n"
    "                      uniform (default): every return is eligible, the spurious\n"
    "                      one uniform in range on its ray, 0 to --max-range or to the\n"
    "                      far side of the mesh's bounding sphere; mixed: returns at a\n"
    "                      depth edge (a neighbouring ray's surface farther by more than\n"
    "                      --edge-jump times the range), the spurious one uniformly\n"
    "                      between the two surfaces\n"
    "  --edge-jump J       (default 0.05)\n"
    "  --normals estimated[:K]|exact\n"
    "                      estimated (default): from the principal components of each\n"
    "                      return and its K nearest returns of the same scan (default\n"
    "                      K 20), as a real scan's are; exact: the normal of the\n"
    "                      triangle hit\n"
    "  --seed S            seed of the views, the noise and the problems (default 1)\n"
    "output:\n"
    "  --frame world|sensor  the scans' coordinates (default world)\n"
    "  --overlap-distance D  (default: 1% of the bounding-box diagonal)\n"
    "  --bands LIST        overlap bands LOW:HIGH,... (default 0.25:0.5,0.5:0.75,0.75:1)\n"
    "  --pairs-per-band N  keep N pairs of each band, chosen at random (default: all)\n"
    "  --rotations LIST    misplacement angles in degrees, about a uniformly random\n"
    "                      axis through the source's centroid (default 10,30,60,90)\n"
    "  --translations LIST misplacement shifts, fractions of the bounding-box diagonal,\n"
    "                      in uniformly random directions (default 0.05,0.25)\n"
    "  --draws M           misplacements per pair, angle and shift (default 2)\n"
    "  --problems FILE     where to write the problem file (default OUT_DIR/problems.txt)\n"
    "  --id-prefix P       prepended to every problem id\n"
    "  --version           print 'icpbench-scan VERSION' and stop\n"
    "Refused (exit 1, nothing written): a mesh whose diagonal is outside 1e-100 to\n"
    "1e100, a sensor more than 1e9 diagonals from its centre, scans whose rays could\n"
    "return more than 1e8 points in all (the overlaps hold every scan at once), more\n"
    "than 1e7 pairs that could be kept for problems (give --pairs-per-band).\n"
    "Exit status: 0 written, 1 input or output error, 2 command-line error.\n";

// Prints the message and then the whole usage text to stderr, and gives exit status 2, the status
// for command-line errors.
int usageError(const std::string& message) {
  std::cerr << "icpbench-scan: " << message << '\n' << kUsage;
  return 2;
}

// Unlike usageError, prints no usage text and gives exit status 1, the status for input or output
// errors.
int inputError(const std::string& message) {
  std::cerr << "icpbench-scan: " << message << '\n';
  return 1;
}

// Leading white space is refused here because strtod would skip it. The end pointer must reach the
// terminator and the value must be finite, so "1e999", "inf" and "nan" are refused.
bool parseNumber(const std::string& text, double& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(value);
}

// The first character must be a digit, which refuses a sign; strtoull would otherwise wrap "-1" to
// its largest value. errno, cleared first, catches values beyond unsigned long long.
bool parseCount(const std::string& text, unsigned long long& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 10);
  return *end == '\0' && errno == 0;
}

// "AxB" as two whole numbers from 1 to 1e6.
bool parseSize(const std::string& text, int& a, int& b) {
  // Splits at the first 'x'; for example "640x480" gives 640 and 480. The 1e6 bound keeps both
  // within int before the casts below.
  const std::size_t x = text.find('x');
  unsigned long long va, vb;
  if (x == std::string::npos || !parseCount(text.substr(0, x), va) ||
      !parseCount(text.substr(x + 1), vb) || va < 1 || vb < 1 || va > 1000000 || vb > 1000000)
    return false;
  a = static_cast<int>(va);
  b = static_cast<int>(vb);
  return true;
}

// "A:B" (or "A" when `single` allowed, B then 0).
bool parsePair(const std::string& text, double& a, double& b, bool single) {
  // For example, "-15:15" gives -15 and 15. With single set, "0.01" gives a = 0.01 and b = 0.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    b = 0;
    return single && parseNumber(text, a);
  }
  return parseNumber(text.substr(0, colon), a) && parseNumber(text.substr(colon + 1), b);
}

// getline yields no empty item after a trailing comma, so that case is tested on the text. An
// empty item inside, as in "1,,2", is left to the caller's number parsing to refuse.
bool parseList(const std::string& text, std::vector<std::string>& items) {
  items.clear();
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) items.push_back(item);
  return !items.empty() && !text.empty() && text.back() != ',';
}

// Shortest text that reads back as the same double.
std::string shortest(double v) {
  // to_chars with no precision writes the shortest round-trip form, for example "0.05". 32 bytes
  // hold any double's shortest form.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

std::string twoDigits(std::size_t i, std::size_t count) {
  // Two digits up to 100 scans, otherwise as many as count - 1 has. For count 1000 the width is 3,
  // so i = 7 gives "007". For count 100 the names run from 00 to 99.
  const int width = count > 100 ? static_cast<int>(std::to_string(count - 1).size()) : 2;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*zu", width, i);
  return buffer;
}

// Limits of what is held in memory at once.
constexpr double kMostReturns = 1e8;  // points of all scans (48 bytes each, more with normals)
// Bounds the pairs held for problems; it is checked after parsing and also passed as the cap to
// pairsByBandStreamed.
constexpr double kMostKeptPairs = 1e7;

}  // namespace

// The function try block turns an allocation failure or any other std::exception into a message
// and exit status 1.
int main(int argc, char** argv) try {
  Sensor sensor;
  bool haveSensor = false;
  Noise noise;
  std::string posesFile, problemsFile, idPrefix, frame = "world";
  // views stays 0 when poses come from --poses. perBand 0 means every pair of a band is kept.
  unsigned long long views = 0, seed = 1, perBand = 0, draws = 2;
  int normalNeighbours = 20;  // 0: the triangles' exact normals
  double distance = 0, overlapDistance = 0;
  // Axis index: 0 for x, 1 for y, 2 for z.
  int up = 2;
  // The fov flags let an option given for the wrong sensor be refused once the sensor is known,
  // whatever the order of the options.
  bool allowInside = false, fovGiven = false, vfovGiven = false;
  std::vector<Band> bands = {{0.25, 0.5}, {0.5, 0.75}, {0.75, 1}};
  // From small misplacements to ones beyond local registration's reach (90
  // degrees, a quarter of the diagonal): methods differ in how many they recover.
  std::vector<double> rotations = {10, 30, 60, 90}, translations = {0.05, 0.25};
  std::vector<std::string> positional;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "icpbench-scan " ICPBENCH_VERSION "\n";
      return 0;
    }
    if (a == "--allow-inside") {
      allowInside = true;
      continue;
    }
    // Every "--name" other than the flags above takes the next argument as its value. A bare "--"
    // is not matched here and is refused below as an unknown option.
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      if (i + 1 >= argc) return usageError(a + " needs a value");
      const std::string v = argv[++i];
      double x, y;
      unsigned long long count;
      std::vector<std::string> items;
      if (a == "--camera" || a == "--lidar") {
        // A second --camera or --lidar is refused rather than replacing the first.
        if (haveSensor) return usageError("give one sensor, --camera or --lidar");
        haveSensor = true;
        if (a == "--camera") {
          sensor.kind = Sensor::Kind::Camera;
          if (!parseSize(v, sensor.width, sensor.height))
            return usageError("--camera needs WIDTHxHEIGHT, each from 1 to 1000000");
        } else {
          sensor.kind = Sensor::Kind::Lidar;
          if (!parseSize(v, sensor.beams, sensor.azimuthSteps))
            return usageError("--lidar needs BEAMSxSTEPS, each from 1 to 1000000");
        }
      } else if (a == "--fov") {
        if (!parseNumber(v, sensor.fovDegrees)) return usageError("--fov needs a number");
        fovGiven = true;
      } else if (a == "--vfov") {
        if (!parsePair(v, sensor.lowestDegrees, sensor.highestDegrees, false))
          return usageError("--vfov needs LOW:HIGH in degrees");
        vfovGiven = true;
      } else if (a == "--views") {
        if (!parseCount(v, views) || views < 1 || views > 100000)
          return usageError("--views needs a whole number from 1 to 100000");
      } else if (a == "--poses") {
        posesFile = v;
      } else if (a == "--distance") {
        if (!parseNumber(v, distance) || distance <= 0)
          return usageError("--distance needs a number above 0");
      } else if (a == "--up") {
        if (v != "x" && v != "y" && v != "z") return usageError("--up takes x, y or z");
        // Maps 'x', 'y' and 'z' to 0, 1 and 2.
        up = v[0] - 'x';
      } else if (a == "--sigma") {
        if (!parsePair(v, noise.sigmaConstant, noise.sigmaQuadratic, true))
          return usageError("--sigma needs A or A:B");
      } else if (a == "--max-incidence") {
        if (!parseNumber(v, noise.maxIncidenceDegrees))
          return usageError("--max-incidence needs a number");
      } else if (a == "--max-range") {
        if (!parseNumber(v, noise.maxRange)) return usageError("--max-range needs a number");
      } else if (a == "--spurious") {
        if (!parseNumber(v, noise.spuriousFraction)) return usageError("--spurious needs a number");
      } else if (a == "--spurious-kind") {
        if (v == "uniform")
          noise.spuriousKind = Noise::Spurious::Uniform;
        else if (v == "mixed")
          noise.spuriousKind = Noise::Spurious::Mixed;
        else
          return usageError("--spurious-kind takes uniform or mixed");
      } else if (a == "--edge-jump") {
        if (!parseNumber(v, noise.edgeJump)) return usageError("--edge-jump needs a number");
      } else if (a == "--normals") {
        if (v == "exact") {
          normalNeighbours = 0;
        } else if (v == "estimated") {
          normalNeighbours = 20;
        } else if (v.rfind("estimated:", 0) == 0 && parseCount(v.substr(10), count) &&
                   count >= 3 && count <= 1000) {
          normalNeighbours = static_cast<int>(count);
        } else {
          return usageError("--normals takes exact, estimated or estimated:K (K from 3 to 1000)");
        }
      } else if (a == "--seed") {
        if (!parseCount(v, seed)) return usageError("--seed needs a whole number");
      } else if (a == "--frame") {
        if (v != "world" && v != "sensor") return usageError("--frame takes world or sensor");
        frame = v;
      } else if (a == "--overlap-distance") {
        if (!parseNumber(v, overlapDistance) || overlapDistance <= 0)
          return usageError("--overlap-distance needs a number above 0");
      } else if (a == "--bands") {
        // A given list replaces the defaults, not adds to them.
        bands.clear();
        if (!parseList(v, items)) return usageError("--bands needs LOW:HIGH,...");
        for (const std::string& item : items) {
          if (!parsePair(item, x, y, false) || !(0 <= x && x < y && y <= 1))
            return usageError("--bands: '" + item + "' is not LOW:HIGH with 0 <= LOW < HIGH <= 1");
          // Bands may touch but not overlap: "0.25:0.5,0.5:0.75" passes, while "0.25:0.6,0.5:0.75"
          // fails because 0.5 < 0.6.
          if (!bands.empty() && x < bands.back().high)
            return usageError("--bands must be in increasing order without overlapping");
          bands.push_back({x, y});
        }
      } else if (a == "--pairs-per-band") {
        if (!parseCount(v, perBand) || perBand < 1)
          return usageError("--pairs-per-band needs a whole number of at least 1");
      } else if (a == "--rotations" || a == "--translations") {
        // One code path fills whichever list was named; only rotations have the 180-degree
        // ceiling.
        std::vector<double>& list = a == "--rotations" ? rotations : translations;
        list.clear();
        if (!parseList(v, items)) return usageError(a + " needs a comma-separated list");
        for (const std::string& item : items) {
          if (!parseNumber(item, x) || x < 0 || (a == "--rotations" && x > 180))
            return usageError(a + ": '" + item + "' is not a number " +
                              (a == "--rotations" ? "from 0 to 180" : "of at least 0"));
          list.push_back(x);
        }
      } else if (a == "--draws") {
        if (!parseCount(v, count) || count < 1 || count > 1000)
          return usageError("--draws needs a whole number from 1 to 1000");
        draws = count;
      } else if (a == "--problems") {
        problemsFile = v;
      } else if (a == "--id-prefix") {
        // The problem file is read as white-space-separated columns, so a prefix with a space
        // would shift them.
        if (v.find_first_of(" \t\n\r,") != std::string::npos)
          return usageError("--id-prefix must hold no white space and no comma");
        idPrefix = v;
      } else {
        return usageError("unknown option '" + a + "'");
      }
      continue;
    }
    // A lone "-" falls through and is taken as a positional argument.
    if (a.size() > 1 && a[0] == '-') return usageError("unknown option '" + a + "'");
    positional.push_back(a);
  }
  if (positional.size() != 2) return usageError("give MESH and OUT_DIR");
  if (!haveSensor) return usageError("give a sensor, --camera WxH or --lidar BxS");
  if (fovGiven && sensor.kind != Sensor::Kind::Camera) return usageError("--fov is the camera's");
  if (vfovGiven && sensor.kind != Sensor::Kind::Lidar) return usageError("--vfov is the lidar's");
  // A non-empty text from the sensor's or the noise's problem() is reported as a usage error.
  if (const std::string why = sensor.problem(); !why.empty()) return usageError(why);
  if (const std::string why = noise.problem(); !why.empty()) return usageError(why);
  // True when both or neither of --views and --poses were given, so exactly one source of poses
  // passes.
  if ((views > 0) == !posesFile.empty()) return usageError("give one of --views K and --poses FILE");
  if (distance > 0 && views == 0) return usageError("--distance goes with --views");
  const bool world = frame == "world";
  // Problems pair clouds whose truth is the identity, which holds only for world coordinates.
  if (!world && !problemsFile.empty())
    return usageError("the problem file needs the clouds in the world frame (--frame world)");

  const std::string meshPath = positional[0];
  const fs::path outDir = positional[1];
  // The path is empty in the sensor frame, where no problem file is written.
  const std::string problemsPath =
      world ? (problemsFile.empty() ? (outDir / "problems.txt").string() : problemsFile) : "";

  icp::prepare::Mesh mesh;
  std::string error;
  std::vector<Pose> poses;
  // The poses file is read before the mesh, so a bad poses file fails without loading the mesh.
  if (!posesFile.empty()) {
    icp::InputFile in(posesFile);
    if (!in.refusal().empty()) return inputError(in.refusal());
    if (!in) return inputError("cannot open " + posesFile);
    if (!readPoses(in, poses, error)) return inputError(posesFile + ": " + error);
  }
  if (!icp::prepare::readMeshFile(meshPath, mesh, error))
    return inputError("cannot read " + meshPath + ": " + error);
  // A null scene means the mesh was refused, with the reason in error.
  const std::unique_ptr<Scene> scene = Scene::build(mesh, error);
  if (!scene) return inputError(meshPath + ": " + error);
  const Eigen::AlignedBox3d& box = scene->bounds();
  const double diagonal = scene->diagonal();
  // Views use random substream 1 of the seed. The pairs and misplacements use substream 2, and
  // scan k uses substream 3 + k, so each use draws from its own numbered substream.
  if (views > 0)
    poses = viewsOnSphere(static_cast<int>(views), box.center(), distance > 0 ? distance : diagonal,
                          up, sensor.kind, icp::substream(seed, 1).next());
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const double away = (poses[k].t - box.center()).norm();
    // Written as !(<=) so that a NaN distance is refused too.
    if (!(away <= kFarthestSensor * diagonal)) {
      std::ostringstream s;
      s.precision(6);
      s << "sensor " << k + 1 << " is " << away << " from the mesh's centre, "
        << away / diagonal << " times its diagonal of " << diagonal << ": beyond "
        << kFarthestSensor << " diagonals double precision cannot aim a ray at the mesh";
      return inputError(s.str());
    }
  }
  // Computed in double so the product cannot overflow. For example, 640x480 gives 307200 rays; 100
  // views give 3.07e7 returns, which passes, while 400 views give 1.23e8, which is refused.
  const double rays = static_cast<double>(sensor.rows()) * sensor.columns();
  const double scans = static_cast<double>(poses.size());
  if (rays * scans > kMostReturns) {
    std::ostringstream s;
    s << poses.size() << " scans of " << rays << " rays could return " << rays * scans
      << " points, more than the " << kMostReturns
      << " the overlaps can hold at once (every scan is compared with every other)";
    return inputError(s.str());
  }
  // Every ordered pair of a band is kept without --pairs-per-band.
  const double orderedPairs = scans * (scans - 1);
  // For example, 100 scans give 9900 ordered pairs; --pairs-per-band 50 with 3 bands gives
  // min(9900, 150) = 150.
  const double keptPairs =
      perBand > 0 ? std::min(orderedPairs, static_cast<double>(perBand) * bands.size())
                  : orderedPairs;
  // Checked only in the world frame, since no problems are made in the sensor frame.
  if (world && keptPairs > kMostKeptPairs) {
    std::ostringstream s;
    s << "up to " << keptPairs << " pairs of scans could make problems, more than the "
      << kMostKeptPairs << " kept at once; give --pairs-per-band N or fewer views";
    return inputError(s.str());
  }
  // Runs after the size limits, so a too-large request is reported before a misplaced sensor.
  for (std::size_t k = 0; k < poses.size(); ++k)
    if (!allowInside && box.contains(poses[k].t)) {
      std::ostringstream s;
      s.precision(17);
      s << "sensor " << k + 1 << " at " << poses[k].t.transpose()
        << " is inside the mesh's bounding box (" << box.min().transpose() << " to "
        << box.max().transpose() << "); place it outside or pass --allow-inside";
      return inputError(s.str());
    }

  // Never onto an input, never through a link.
  const std::size_t count = poses.size();
  std::vector<std::string> cloudNames, poseNames;
  std::vector<icp::NamedFile> outputs;
  cloudNames.reserve(count);
  poseNames.reserve(count);
  // Two outputs per scan, plus overlaps.txt and the problem file.
  outputs.reserve(2 * count + 2);
  for (std::size_t k = 0; k < count; ++k) {
    cloudNames.push_back("scan-" + twoDigits(k, count) + ".xyz");
    poseNames.push_back("scan-" + twoDigits(k, count) + ".pose.txt");
    outputs.push_back({"the output " + (outDir / cloudNames[k]).string(),
                       (outDir / cloudNames[k]).string()});
    outputs.push_back({"the output " + (outDir / poseNames[k]).string(),
                       (outDir / poseNames[k]).string()});
  }
  outputs.push_back({"the output " + (outDir / "overlaps.txt").string(),
                     (outDir / "overlaps.txt").string()});
  if (world) outputs.push_back({"the output " + problemsPath, problemsPath});
  std::vector<icp::NamedFile> inputs = {{"the mesh " + meshPath, meshPath}};
  if (!posesFile.empty()) inputs.push_back({"--poses " + posesFile, posesFile});
  // An output that is also an input is a command-line error with exit 2; an output through a link
  // is refused with exit 1.
  if (const std::string conflict = icp::sameFileConflict(inputs, outputs); !conflict.empty())
    return usageError(conflict);
  if (const std::string refusal = icp::linkedOutput(outputs); !refusal.empty())
    return inputError(refusal);
  // Directory errors are not reported here; a file that then cannot be opened or written is
  // reported by writeFile.
  std::error_code ec;
  fs::create_directories(outDir, ec);
  // In the sensor frame problemsPath is empty, so its parent is empty and nothing is made. In
  // practice only an explicit --problems path gets its own directory.
  if (!world || !problemsFile.empty()) {
    const fs::path parent = fs::path(problemsPath).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
  }

  // The stream is checked after close so that a failure flushing the last buffer is also caught.
  // The callers return 1 on false.
  auto writeFile = [&](const std::string& path, auto&& body) {
    icp::OutputFile out(path);
    body(out);
    out.close();
    if (!out) {
      std::cerr << "icpbench-scan: cannot write " << path << '\n';
      return false;
    }
    return true;
  };

  // All scans are kept in memory because the overlaps compare every scan with every other.
  std::vector<Cloud> clouds;
  clouds.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    ScanCounts c;
    clouds.push_back(scanMesh(*scene, sensor, poses[k], noise, icp::substream(seed, 3 + k).next(),
                              &c));
    // Estimated normals replace the exact ones, with the sensor's position passed in. The usage
    // text has normals turned toward the sensor.
    if (normalNeighbours > 0) estimateNormals(clouds.back(), poses[k].t, normalNeighbours);
    const Cloud& cloud = clouds.back();
    // Copies, so the world-frame points in clouds stay unchanged for the overlaps and centroids
    // below.
    std::vector<Vector3d> points = cloud.points, normals = cloud.normals;
    if (!world)
      for (std::size_t i = 0; i < points.size(); ++i) {
        // Inverts the sensor-to-world pose: R^T (p - t). Normals are only rotated.
        points[i] = poses[k].R.transpose() * (points[i] - poses[k].t);
        normals[i] = poses[k].R.transpose() * normals[i];
      }
    const std::string cloudPath = (outDir / cloudNames[k]).string();
    if (!writeFile(cloudPath, [&](std::ostream& out) {
          icp::prepare::writePoints(out, points, normals);
        }) ||
        !writeFile((outDir / poseNames[k]).string(),
                   [&](std::ostream& out) { writeMatrix(out, poses[k].matrix()); }))
      return 1;
    std::cerr << "icpbench-scan: " << cloudPath << ": " << c.rays << " rays, " << c.hits
              << " hits, " << c.steep << " beyond the largest incidence, " << c.spurious
              << " spurious, " << cloud.points.size() << " points\n";
    // Such a scan still gets its files; its pairs get overlap -1 below.
    if (cloud.points.empty())
      std::cerr << "icpbench-scan: note: scan " << k << " sees nothing of the mesh\n";
  }

  // For example, a diagonal of 2 gives 0.02.
  const double within = overlapDistance > 0 ? overlapDistance : 0.01 * diagonal;
  // One source's overlaps at a time: a pair with an empty scan makes no
  // problem (no band holds -1).
  auto overlapsOf = [&](std::size_t i, std::vector<double>& row) {
    for (std::size_t j = 0; j < count; ++j)
      if (j != i)
        row[j] = clouds[i].points.empty() || clouds[j].points.empty()
                     ? -1
                     : overlap(clouds[i].points, clouds[j], within);
  };
  // One generator serves both the choice of pairs and the misplacements, in that order, so the
  // misplacements depend on which pairs were drawn.
  icp::Random random = icp::substream(seed, 2);
  std::vector<Pair> pairs;
  // Scratch buffer shared by the overlap lines and the problem lines.
  char number[64];
  if (!writeFile((outDir / "overlaps.txt").string(), [&](std::ostream& out) {
        out << "source target overlap\n";
        auto line = [&](std::size_t i, std::size_t j, double o) {
          // Clamps the -1 of an empty scan to 0.0000 in the file.
          std::snprintf(number, sizeof number, "%.4f", std::max(0.0, o));
          out << cloudNames[i] << ' ' << cloudNames[j] << ' ' << number << '\n';
        };
        // Without --pairs-per-band every pair of a band is held (their number
        // was bounded above); with it, those chosen are found again beyond that.
        pairs = pairsByBandStreamed(count, overlapsOf, line, world ? bands : std::vector<Band>(),
                                    perBand, random, static_cast<std::size_t>(kMostKeptPairs));
      }))
    return 1;
  // Sensor-frame runs end after overlaps.txt.
  if (!world) return 0;

  // Paths as seen from the problem file's directory.
  const fs::path problemsDir = fs::absolute(problemsPath).parent_path();
  std::size_t written = 0;
  std::vector<std::size_t> perBandCount(bands.size(), 0);
  if (!writeFile(problemsPath, [&](std::ostream& out) {
        out << "id source target overlap t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12\n";
        for (const Pair& p : pairs) {
          // The source is never empty here, since a pair with -1 is in no band, so the division
          // below is by a non-zero count.
          const Cloud& source = clouds[p.source];
          Vector3d centroid = Vector3d::Zero();
          for (const Vector3d& q : source.points) centroid += q;
          centroid /= static_cast<double>(source.points.size());
          const std::string sourcePath =
              fs::absolute(outDir / cloudNames[p.source]).lexically_relative(problemsDir).string();
          const std::string targetPath =
              fs::absolute(outDir / cloudNames[p.target]).lexically_relative(problemsDir).string();
          // The band's overlap, to 4 decimals, as in overlaps.txt.
          std::snprintf(number, sizeof number, "%.4f", p.overlap);
          // Each pair gives rotations x translations x draws problems; the defaults give 4 x 2 x 2
          // = 16.
          for (double degrees : rotations)
            for (double shift : translations)
              for (unsigned long long m = 1; m <= draws; ++m) {
                // The shift fraction is scaled by the diagonal; the rotation turns about the
                // source's centroid.
                const auto T = misplacement(degrees, shift * diagonal, centroid, random);
                // For example, "03-07-r30-t0.25-2", with the prefix in front; the draw number
                // appears only when --draws is above 1.
                out << idPrefix << twoDigits(p.source, count) << '-' << twoDigits(p.target, count)
                    << "-r" << shortest(degrees) << "-t" << shortest(shift);
                if (draws > 1) out << '-' << m;
                out << ' ' << sourcePath << ' ' << targetPath << ' ' << number;
                // The 3x4 [R t] row by row; %.17g reads back as the same double.
                for (int r = 0; r < 3; ++r)
                  for (int c = 0; c < 4; ++c) {
                    char value[32];
                    std::snprintf(value, sizeof value, "%.17g", T(r, c));
                    out << ' ' << value;
                  }
                out << '\n';
                ++written;
              }
          // Counts pairs, not problems, per band index.
          ++perBandCount[p.band];
        }
      }))
    return 1;
  // The summary goes to stderr, like the per-scan counts.
  std::cerr << "icpbench-scan: " << problemsPath << ": " << written << " problems from "
            << pairs.size() << " pairs (";
  for (std::size_t b = 0; b < bands.size(); ++b)
    std::cerr << (b ? ", " : "") << perBandCount[b] << " with overlap " << shortest(bands[b].low)
              << "-" << shortest(bands[b].high);
  std::cerr << ")\n";
  return 0;
} catch (const std::bad_alloc&) {
  std::cerr << "icpbench-scan: not enough memory\n";
  return 1;
} catch (const std::exception& e) {
  std::cerr << "icpbench-scan: " << e.what() << '\n';
  return 1;
}
