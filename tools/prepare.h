// icpbench-prepare: turns a triangle mesh or a bare point cloud into the
// model cloud icpbench reads (x y z nx ny nz per point, unit normals).
//
// Meshes (PLY, OBJ, STL, OFF and the other formats assimp reads): vertices
// with identical coordinates are merged (STL and OBJ repeat them per face),
// vertices no triangle uses are dropped, and each vertex gets the unit sum of
// its triangles' normals weighted by area, so the face winding decides the
// side. Bare point sets (PLY without faces and PCD, read by icpbench's
// point-cloud reader, or x y z text): normals from the principal component
// analysis of each point and its k nearest neighbours, oriented consistently
// along a minimum spanning tree of the neighbour graph, each connected part
// then turned to point away from the centroid on balance. Normals the file
// holds are kept instead unless the program is told otherwise; a mesh's
// surface can be sampled instead of its vertices (surface.h).
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace icp::prepare {

using Vector3d = Eigen::Vector3d;

struct Mesh {
  std::vector<Vector3d> vertices;
  std::vector<std::array<int, 3>> triangles;  // empty: a bare point set
  // One per vertex when the file gives every vertex a normal (as stored,
  // not made unit); else empty.
  std::vector<Vector3d> normals;
};

// Reads the mesh in `path`: a PLY (told by its first line, "ply") through
// icpbench's point-cloud reader, which checks every count, list and index;
// any other format through assimp, after OFF and OBJ files are checked line
// by line for what assimp would drop or clamp without failing. Polygons are
// triangulated (a quadrilateral from its concave corner), OBJ's points and
// lines ignored. Vertices are returned as stored (not yet merged), with the
// file's vertex normals when every part has them. On failure returns false
// with a message in `error` (without the path); a malformed file, a vertex
// that is not finite, a face of fewer than 3 vertices and a face naming a
// vertex the file does not have are failures.
bool readMeshFile(const std::string& path, Mesh& mesh, std::string& error);

// What a file holds by its first bytes: a PLY ("ply" line), a PCD (its
// header: "# .PCD", or VERSION or FIELDS as the first line that is not a
// comment), or something else (also a file that cannot be read, or is not
// a regular file).
enum class Content { Ply, Pcd, Other };
Content sniffContent(const std::string& path);

// True when a PLY file's header declares at least one face.
bool plyDeclaresFaces(const std::string& path);

// Before assimp reads a mesh file (it allocates for a declared count before
// reading what it counts): false, with the count and the room in `error`,
// when a PLY header declares more of an element than the rest of the file
// can hold, when a binary PLY's list is longer than the bytes left, or when
// an OFF header declares more vertices and faces than the file can hold.
// Other files pass; readMeshFile checks this first.
bool declaredCountsFit(const std::string& path, std::string& error);

// x y z per line (blank lines and lines starting with '#' skipped, commas
// count as white space, further numbers on a line ignored).
bool readPointText(std::istream& in, std::vector<Vector3d>& points, std::string& error);
// The same, with the normals of a file whose every point line holds exactly
// six numbers, x y z nx ny nz (as stored); else `normals` is left empty.
bool readPointText(std::istream& in, std::vector<Vector3d>& points, std::vector<Vector3d>& normals,
                   std::string& error);

// True for the file names read as text point sets (.xyz .txt .pts .asc .csv).
bool isPointTextFile(const std::string& path);

// "" when no coordinate exceeds the limit icpbench applies to a cloud of
// this many points; else icpbench's message, "Coordinates too large: ...".
// Beyond it squared distances overflow: no normal could be estimated.
std::string coordinatesTooLarge(const std::vector<Vector3d>& points);

// Merges vertices with identical coordinates, keeping the first of each in
// file order (and its normal, when the mesh has normals); with triangles,
// drops the vertices no triangle references and renumbers the triangles.
struct WeldCounts {
  std::size_t merged = 0;        // duplicates of an earlier vertex
  std::size_t unreferenced = 0;  // used by no triangle
};
WeldCounts weldVertices(Mesh& mesh);

// Each normal made unit; the zero vector for one of length zero or not finite.
void makeUnit(std::vector<Vector3d>& normals);

// Unit area-weighted normal per vertex; the zero vector where the weighted
// sum vanishes (only degenerate triangles, or opposite faces cancelling).
std::vector<Vector3d> areaWeightedNormals(const Mesh& mesh);

// Unit normal per point from the covariance of the point and its k nearest
// neighbours (exact kd-tree search); orientation not yet consistent.
// `neighbours` receives the k neighbour indices of each point (k per point),
// always indices of `points`: a neighbour the search cannot find (beyond
// coordinatesTooLarge's limit) is the point itself, and its normal may then
// not be finite.
std::vector<Vector3d> pcaNormals(const std::vector<Vector3d>& points, int k,
                                 std::vector<int>& neighbours);

// Flips normals so neighbours agree: Prim's minimum spanning tree over the
// symmetric neighbour graph with edge cost 1 - |ni . nj| carries the side of
// one normal to the next; each connected part is then flipped as a whole if
// its normals point towards the centroid on balance (sum of the cosines
// between normal and centroid-to-point direction). A listed index that is
// not one of the points makes no edge.
void orientNormals(const std::vector<Vector3d>& points, const std::vector<int>& neighbours, int k,
                   std::vector<Vector3d>& normals);

// `n` distinct indices of 0..count-1, every subset equally likely, in
// increasing order; the same for the same seed on every platform.
std::vector<std::size_t> uniformSample(std::size_t count, std::size_t n, std::uint64_t seed);

// One "x y z nx ny nz" line per point, shortest exact decimal form.
void writePoints(std::ostream& out, const std::vector<Vector3d>& points,
                 const std::vector<Vector3d>& normals);

}  // namespace icp::prepare
