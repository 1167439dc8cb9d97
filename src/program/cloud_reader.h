// One reader for point clouds: PLY, PCD and whitespace text, told apart by
// their content, streamed from the file, refused with the place and the
// reason when they are not what they claim.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace icp {

enum class CloudFormat {
  Text,             // one point per line: x y z or x y z nx ny nz
  PlyAscii,
  PlyBinaryLittle,  // binary_little_endian
  PlyBinaryBig,     // binary_big_endian
  PcdAscii,
  PcdBinary,
  PcdCompressed,    // binary_compressed (LZF, one column per field)
};

// "PLY binary_little_endian", "PCD ascii", "text".
const char* formatName(CloudFormat format);

struct CloudReadOptions {
  // Points with a NaN coordinate or normal component (PCD's "no return")
  // are skipped and counted instead of refusing the file.
  bool dropNaN = false;
  // Also read a PLY mesh's faces (list property vertex_indices or
  // vertex_index); polygons become fans of triangles. A face of fewer than
  // 3 vertices, or naming a vertex the file does not have, is refused.
  bool faces = false;
  // With faces: a quadrilateral split from its concave corner, if it has
  // one, so that both triangles lie inside it (as assimp splits them),
  // instead of from its first corner.
  bool splitAtConcaveCorner = false;
};

struct Cloud {
  // Set as soon as the content is recognised, so also on most refusals: a
  // refused file whose format is Text holds neither the PLY nor the PCD header.
  CloudFormat format = CloudFormat::Text;
  std::vector<Eigen::Vector3d> points;
  // One per point, as stored (not normalised), when the file holds normals
  // (PLY nx ny nz, PCD normal_x normal_y normal_z, six text columns); else empty.
  std::vector<Eigen::Vector3d> normals;
  // With CloudReadOptions::faces: the faces' triangles, indices into points.
  std::vector<std::array<int, 3>> triangles;
  bool hasFaces = false;       // the file declares a face element with vertex indices
  std::size_t droppedNaN = 0;  // points skipped under CloudReadOptions::dropNaN
};

struct CloudStatus {
  enum Kind {
    Ok,
    CannotOpen,  // message: "PATH: No such file or directory", "PATH: not a regular file (a FIFO)"
    Malformed,   // message: "PATH: <where>: <what is wrong>"
    NaNPoint,    // a NaN coordinate or normal without dropNaN; message as Malformed
  };
  Kind kind = Ok;
  std::string message;  // empty when kind is Ok
  explicit operator bool() const { return kind == Ok; }
};

// Reads the cloud in `path` into `cloud`. PLY (ascii, binary little and big
// endian; any scalar type for x y z and nx ny nz, other properties and
// elements skipped), PCD (ascii, binary, binary_compressed; x y z and
// normal_x normal_y normal_z of any SIZE/TYPE, other fields skipped) and
// text (one point per line, x y z or x y z nx ny nz, blank lines skipped,
// the first point deciding which), recognised by the PLY magic line "ply"
// and the PCD header ("# .PCD", VERSION or FIELDS first); anything else is
// text. Infinite coordinates are refused; so are NaN ones unless dropNaN.
// A count the header declares is checked against the bytes the file holds
// before anything is allocated for it.
CloudStatus readCloud(const std::string& path, const CloudReadOptions& options, Cloud& cloud);

}  // namespace icp
