// The mesh reader on arbitrary bytes, as a PLY file when they start with
// "ply", else as an OFF file: a mesh of finite vertices whose triangles name
// only its vertices, or a refusal that says why.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "prepare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  static const std::string stem = "/tmp/fuzz_read_mesh." + std::to_string(::getpid());
  const std::string path = stem + (bytes.rfind("ply", 0) == 0 ? ".ply" : ".off");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  icp::prepare::Mesh mesh;
  std::string error;
  const bool read = icp::prepare::readMeshFile(path, mesh, error);
  ::unlink(path.c_str());
  if (!read) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (mesh.vertices.empty()) std::abort();
  for (const auto& v : mesh.vertices)
    if (!v.allFinite()) std::abort();
  if (!mesh.normals.empty() && mesh.normals.size() != mesh.vertices.size()) std::abort();
  for (const auto& t : mesh.triangles)
    for (int index : t)
      if (index < 0 || static_cast<std::size_t>(index) >= mesh.vertices.size()) std::abort();
  return 0;
}
