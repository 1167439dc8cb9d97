// Mesh input of icpbench-prepare and icpbench-scan: malformed files refused
// with the file and the reason, never a crash, a hang or a face dropped
// unseen; quadrilaterals split inside themselves.
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "prepare.h"
#include "test_support.h"

namespace icp {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

struct ToolRun {
  int status;  // 124: still running after the time-out
  std::string err;
};

// A tool in `dir`, stopped after a minute so that a hang fails the test.
ToolRun runTool(const char* exe, const fs::path& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir.string() + "' && timeout 60 '" + exe + "' " + args +
                          " > /dev/null 2> .stderr";
  const int raw = std::system(cmd.c_str());
  ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(dir / ".stderr")};
  fs::remove(dir / ".stderr");
  return r;
}

template <typename T>
void put(std::string& s, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // the test machines are little-endian
  s.append(bytes, sizeof(T));
}

const std::string kPlyVertices =
    "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
const std::string kPlyFaces = "element face 2\nproperty list uchar int vertex_indices\n";
const std::string kTriangle = "0 0 0\n1 0 0\n0 1 0\n";

std::string asciiPly(const std::string& body) {
  return "ply\nformat ascii 1.0\n" + kPlyVertices + kPlyFaces + "end_header\n" + kTriangle + body;
}

// Three vertices, then faces given as lists of indices.
std::string binaryPly(const std::vector<std::vector<std::int32_t>>& faces) {
  std::string s = "ply\nformat binary_little_endian 1.0\n" + kPlyVertices + kPlyFaces + "end_header\n";
  for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) put(s, v);
  for (const auto& face : faces) {
    put(s, static_cast<std::uint8_t>(face.size()));
    for (std::int32_t index : face) put(s, index);
  }
  return s;
}

std::string off(const std::string& counts, const std::string& faces) {
  return "OFF\n" + counts + "\n" + kTriangle + faces;
}

// Each used to be read with exit 0 and a part dropped, to abort, to crash or
// to hang; each is now refused by both tools with exit 1 and the reason,
// and nothing is written.
TEST(MeshInput, MalformedMeshesAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      // assimp aborted on an assertion (exit 134).
      {"PlyEmptyFace", "in.ply", asciiPly("3 0 1 2\n0\n"), "face 1: 0 vertices (a face needs at least 3)"},
      {"PlyBinaryEmptyFace", "in.ply", binaryPly({{0, 1, 2}, {}}),
       "face 1: 0 vertices (a face needs at least 3)"},
      // A crash in assimp (SIGSEGV), and a face dropped unseen.
      {"PlyBinaryFewerFaces", "in.ply", binaryPly({{0, 1, 2}}),
       "element face, item 1 of 2: the file ends early (truncated)"},
      {"PlyAsciiFewerFaces", "in.ply", asciiPly("3 0 1 2\n"),
       "element face, item 1 of 2: the file ends early (truncated)"},
      {"PlyFaceOfOneIndex", "in.ply", asciiPly("3 0 1 2\n1 99\n"),
       "face 1: 1 vertex (a face needs at least 3)"},
      // assimp looped for ever.
      {"PlyWithoutEndHeader", "in.ply",
       "ply\nformat ascii 1.0\n" + kPlyVertices + kPlyFaces + kTriangle + "3 0 1 2\n3 0 2 1\n",
       "header line 9: unknown keyword '0'"},
      {"PlyHeaderCutShort", "in.ply", "ply\nformat ascii 1.0\n" + kPlyVertices,
       "header line 6: the header ends without end_header"},
      {"PlyNameWithoutPlyContent", "in.ply", "OFF\n3 1 0\n" + kTriangle + "3 0 1 2\n",
       "not a PLY file: it does not start with the line \"ply\""},
      // assimp clamped the index to the last vertex, or dropped the face.
      {"OffIndexOutOfRange", "in.off", off("3 1 0", "3 0 1 99\n"),
       "line 6 (face 0): a face names vertex 99 of 3 (numbered from 0)"},
      {"OffHugeFaceVertexCount", "in.off", off("3 1 0", "4294967295 0 1 2\n"),
       "line 6 (face 0): 4294967295 vertices (a face takes 3 to 9)"},
      {"OffFaceOfTwoVertices", "in.off", off("3 2 0", "3 0 1 2\n2 0 1\n"),
       "line 7 (face 1): 2 vertices (a face takes 3 to 9)"},
      {"OffFaceShortOfIndices", "in.off", off("3 1 0", "3 0 1\n"),
       "line 6 (face 0): 2 of its 3 vertex indices"},
      {"OffFewerFaces", "in.off", off("3 3 0", "3 0 1 2\n3 0 2 1\n"),
       "the header declares 3 faces, but the file ends after 2"},
      {"OffFewerVertices", "in.off", "OFF\n4 1 0\n" + kTriangle + "\n\n\n\n\n\n\n\n\n\n\n",
       "the header declares 4 vertices, but the file ends after 3"},
      {"OffVertexNotANumber", "in.off", "OFF\n3 1 0\n0 0 0\n1 x 0\n0 1 0\n3 0 1 2\n",
       "line 4 (vertex 1): \"x\" is not a number"},
      {"OffWithoutKeyword", "in.off", "3 1 0\n" + kTriangle + "3 0 1 2\n",
       "no OFF header: the file starts with \"3\", not OFF"},
      {"ObjFaceOfTwoVertices", "in.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2\n",
       "line 5: a face of 2 vertices (a face needs at least 3)"},
  };
  struct Tool {
    const char* exe;
    const char* options;
    const char* prefix;  // the message up to the file name
  };
  std::vector<Tool> tools = {{ICPBENCH_PREPARE_EXE, "", "icpbench-prepare: cannot read "}};
#ifdef ICPBENCH_SCAN_EXE
  tools.push_back({ICPBENCH_SCAN_EXE, "--camera 8x6 --views 2 ", "icpbench-scan: cannot read "});
#endif
  for (const Tool& tool : tools)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + tool.exe);
      TempDir dir;
      writeFile(dir.path() / c.file, c.content);
      const ToolRun r = runTool(tool.exe, dir.path(), std::string(tool.options) + c.file + " out");
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(std::string(tool.prefix) + c.file + ": " + c.reason), std::string::npos)
          << r.err;
      EXPECT_FALSE(fs::exists(dir.path() / "out")) << "something was written";
    }
}

// The same meshes, well formed, are read.
TEST(MeshInput, WellFormedCounterpartsAreRead) {
  const std::pair<const char*, std::string> files[] = {
      {"in.ply", asciiPly("3 0 1 2\n3 0 2 1\n")},
      {"in.ply", binaryPly({{0, 1, 2}, {0, 2, 1}})},
      {"in.off", off("3 2 0", "\n3 0 1 2 255 0 0\n3 0 2 1\n")},  // a colour after the indices
      {"in.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nl 1 2\n"},  // a line element is no face
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(content);
    TempDir dir;
    writeFile(dir.path() / name, content);
    prepare::Mesh mesh;
    std::string error;
    ASSERT_TRUE(prepare::readMeshFile((dir.path() / name).string(), mesh, error)) << error;
    EXPECT_GE(mesh.vertices.size(), 3u);  // assimp gives a line its own vertices
    EXPECT_GE(mesh.triangles.size(), 1u);
  }
}

// A quadrilateral with a concave corner is split from that corner: both
// triangles inside it, turning as it turns, their areas adding up to its own.
TEST(MeshInput, ConcaveQuadrilateralIsSplitInsideItself) {
  // Counter-clockwise about +z, concave at (1.5, 0.5); area 1 by the shoelace
  // formula. Split from its first corner instead, one triangle would lie
  // outside it, turned the other way.
  const std::vector<Vector3d> quad = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {1.5, 0.5, 0}};
  for (int first = 0; first < 4; ++first) {
    SCOPED_TRACE(first);
    std::ostringstream s;
    s << "ply\nformat ascii 1.0\nelement vertex 4\nproperty double x\nproperty double y\n"
         "property double z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
    for (const Vector3d& p : quad) s << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
    s << "4";
    for (int k = 0; k < 4; ++k) s << ' ' << (first + k) % 4;
    s << '\n';
    TempDir dir;
    writeFile(dir.path() / "quad.ply", s.str());
    prepare::Mesh mesh;
    std::string error;
    ASSERT_TRUE(prepare::readMeshFile((dir.path() / "quad.ply").string(), mesh, error)) << error;
    ASSERT_EQ(mesh.triangles.size(), 2u);
    double area = 0;
    for (const auto& t : mesh.triangles) {
      const Vector3d n = (mesh.vertices[t[1]] - mesh.vertices[t[0]])
                             .cross(mesh.vertices[t[2]] - mesh.vertices[t[0]]);
      EXPECT_GT(n.z(), 0) << t[0] << ' ' << t[1] << ' ' << t[2];
      area += n.norm() / 2;
    }
    EXPECT_NEAR(area, 1.0, 1e-15);
  }
}

}  // namespace
}  // namespace icp
