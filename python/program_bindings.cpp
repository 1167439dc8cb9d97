// The program's inputs in the module: its point-cloud reader, its readers of
// points.xyz, transform.txt and motion files, and its corruptions of the
// moving cloud with their random stream. The tools and the peer runs read and
// corrupt through these, so that they see exactly the clouds icpbench sees.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrays.h"
#include "program/cloud_reader.h"
#include "program/corruption.h"
#include "program/io.h"
#include "program/motion_file.h"

namespace py = pybind11;

namespace {

using namespace icpbench_python;
using icpbench_python::rowsOf;  // beside the overload for vector lists below

// Setting the Python error and then throwing error_already_set makes pybind11 raise this OSError
// as it is, instead of translating a C++ exception.
[[noreturn]] void raiseOSError(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

// The file at `path` opened for reading, or OSError naming it.
std::ifstream openText(const std::string& path) {
  std::ifstream in(path);
  // The failed stream is never returned, so callers can read from whatever they receive.
  if (!in) raiseOSError(path + ": cannot be opened");
  return in;
}

// Builds an N x 3 array from 3-vectors; an empty list gives a 0 x 3 array, not a 0-d one.
py::array_t<double> rowsOf(const std::vector<Eigen::Vector3d>& vectors) {
  py::array_t<double> a({static_cast<py::ssize_t>(vectors.size()), py::ssize_t{3}});
  auto v = a.mutable_unchecked<2>();
  for (std::size_t i = 0; i < vectors.size(); ++i)
    for (int k = 0; k < 3; ++k) v(static_cast<py::ssize_t>(i), k) = vectors[i][k];
  return a;
}

// normals stays None when the file has none, and Python reads it through the read-only properties
// below.
struct CloudFile {
  py::array_t<double> points;
  py::object normals = py::none();
  std::string format;
  std::size_t droppedNaN = 0;
  bool hasFaces = false;
};

// The reader runs without the GIL. A file that cannot be opened raises OSError; any other failing
// status raises ValueError with the reader's message.
CloudFile readCloudFile(const std::string& path, bool dropNaN) {
  icp::CloudReadOptions options;
  options.dropNaN = dropNaN;
  icp::Cloud cloud;
  icp::CloudStatus status;
  {
    py::gil_scoped_release unlocked;
    status = icp::readCloud(path, options, cloud);
  }
  if (status.kind == icp::CloudStatus::CannotOpen) raiseOSError(status.message);
  if (!status) throw std::invalid_argument(status.message);
  CloudFile out;
  // The conversion waits until the GIL is back, because it creates numpy arrays.
  out.points = rowsOf(cloud.points);
  if (!cloud.normals.empty()) out.normals = rowsOf(cloud.normals);
  out.format = icp::formatName(cloud.format);
  out.droppedNaN = cloud.droppedNaN;
  out.hasFaces = cloud.hasFaces;
  return out;
}

py::array_t<double> readPointRecords(const std::string& path) {
  std::ifstream in = openText(path);
  const std::vector<double> records = icp::readPointRecords(in);
  // Records are six numbers each, and integer division drops a partial tail: 20 numbers give 3
  // records, and the last 2 are ignored.
  const py::ssize_t n = static_cast<py::ssize_t>(records.size() / 6);
  py::array_t<double> a({n, py::ssize_t{6}});
  auto v = a.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i)
    for (int k = 0; k < 6; ++k) v(i, k) = records[static_cast<std::size_t>(6 * i + k)];
  return a;
}

std::vector<double> readTransform(const std::string& path) {
  std::ifstream in = openText(path);
  const std::array<double, 6> a = icp::readTransform(in);
  // Returned as a std::vector, so pybind11's stl conversion hands Python a list of six floats.
  return std::vector<double>(a.begin(), a.end());
}

py::array_t<double> readMotion(const std::string& path) {
  std::ifstream in = openText(path);
  icpbench::Motion m;
  std::string error;
  // The message names the file in front of the parser's own error text.
  if (!icp::readRigidMotion(in, m, error)) throw std::invalid_argument(path + ": " + error);
  const Eigen::Matrix4d x = m.matrix();
  py::array_t<double> a({4, 4});
  auto v = a.mutable_unchecked<2>();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) v(i, j) = x(i, j);
  return a;
}

struct Corrupted {
  py::array_t<double> points;
  py::object normals = py::none();
  std::string description;
};

// Checks every option as the command line does, then lets applyCorruptions change X, and N when
// given, in place. The number of columns may change, which is why the results are M x 3.
Corrupted corrupt(const Array& points, std::optional<Array> normals, std::optional<std::size_t> subsample,
                  std::optional<double> overlap, std::optional<double> outliers,
                  std::optional<double> noise, std::uint64_t seed) {
  Eigen::MatrixXd X = columnsOf(points, "points"), N;
  if (normals) {
    N = columnsOf(*normals, "normals");
    if (N.cols() != X.cols()) throw std::invalid_argument("normals must have a row per point");
  }
  // An empty cloud is refused before the subsample range, since that range would be empty.
  if (X.cols() == 0) throw std::invalid_argument("points must hold at least one point");
  // The command line's rules for the same options.
  if (subsample && (*subsample < 1 || *subsample > static_cast<std::size_t>(X.cols())))
    throw std::invalid_argument("subsample " + std::to_string(*subsample) + " is not from 1 to the " +
                                std::to_string(X.cols()) + " points");
  if (overlap && !(*overlap > 0 && *overlap <= 1))
    throw std::invalid_argument("overlap must be a fraction > 0 and <= 1");
  if (outliers && !(*outliers >= 0 && *outliers <= 1))
    throw std::invalid_argument("outliers must be a fraction >= 0 and <= 1");
  if (noise && !(std::isfinite(*noise) && *noise >= 0))
    throw std::invalid_argument("noise must be a finite standard deviation >= 0");
  icp::Corruptions c;
  c.subsample = subsample;
  c.overlap = overlap;
  c.outliers = outliers;
  c.noise = noise;
  c.seed = seed;
  icp::CorruptionReport report;
  {
    py::gil_scoped_release unlocked;
    // Normals are passed only when given, so they are dropped and moved along with their points.
    report = icp::applyCorruptions(c, X, normals ? &N : nullptr);
  }
  Corrupted out;
  out.points = rowsOf(X);
  if (normals) out.normals = rowsOf(N);
  // The description is built from both the requested settings and the report of what was applied.
  out.description = icp::describeCorruptions(c, report);
  return out;
}

}  // namespace

void bindProgram(py::module_& mod) {
  py::class_<CloudFile>(mod, "CloudFile", "A point cloud as icpbench reads it.")
      .def_readonly("points", &CloudFile::points, "N x 3 points")
      .def_readonly("normals", &CloudFile::normals, "N x 3 normals as stored, or None")
      .def_readonly("format", &CloudFile::format,
                    "what the file declared: \"PLY ascii\", \"PCD binary_compressed\", \"text\", ...")
      .def_readonly("dropped_nan", &CloudFile::droppedNaN, "points skipped for a NaN (drop_nan)")
      .def_readonly("has_faces", &CloudFile::hasFaces, "a PLY that declares faces")
      .def("__repr__", [](const CloudFile& c) {
        // For example "<icpbench.CloudFile text, 42 points with normals>".
        return "<icpbench.CloudFile " + c.format + ", " + std::to_string(c.points.shape(0)) +
               " points" + (c.normals.is_none() ? "" : " with normals") + ">";
      });

  py::class_<Corrupted>(mod, "Corrupted", "A moving cloud after icpbench's corruptions.")
      .def_readonly("points", &Corrupted::points, "M x 3 points")
      .def_readonly("normals", &Corrupted::normals, "M x 3 normals following their points, or None")
      .def_readonly("description", &Corrupted::description,
                    "what was done, as icpbench says it on standard error");

  mod.def("read_cloud", &readCloudFile, py::arg("path"), py::arg("drop_nan") = false,
          "Reads a PLY, PCD or text cloud with icpbench's reader (--model, --moving): told by "
          "content, refused with the place and the reason (ValueError; OSError when it cannot be "
          "opened). drop_nan skips points with a NaN, as --drop-nan.");
  mod.def("read_point_records", &readPointRecords, py::arg("path"),
          "The records of a points.xyz file as icpbench reads data/points.xyz: N x 6 (x y z nx ny "
          "nz), up to the first text that is not a number, an incomplete last record dropped.");
  mod.def("read_transform", &readTransform, py::arg("path"),
          "The six numbers a0 a1 a2 tx ty tz of a transform.txt as icpbench reads it (those not "
          "read are 0); transform_motion(*numbers) is its motion.");
  mod.def("read_motion", &readMotion, py::arg("path"),
          "A rigid motion file as --init and --truth read it: the 4 x 4 matrix, or ValueError.");
  mod.def("corrupt", &corrupt, py::arg("points"), py::arg("normals") = py::none(),
          py::arg("subsample") = py::none(), py::arg("overlap") = py::none(),
          py::arg("outliers") = py::none(), py::arg("noise") = py::none(), py::arg("seed") = 1,
          "icpbench's corruptions of the moving cloud (--subsample, --overlap, --outliers, "
          "--noise, --seed), in that order, draw for draw: the cloud icpbench registers for the "
          "same settings. normals, when given, follow their points.");
}
