#include "prepare.h"

#include <ANN/ANN.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <assimp/Importer.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <queue>
#include <random>
#include <sstream>
#include <tuple>

namespace icp::prepare {

namespace {

// Appends the vertices and triangles of one assimp mesh, moved by `frame`.
void appendMesh(const aiMesh& part, const aiMatrix4x4& frame, Mesh& mesh) {
  const int base = static_cast<int>(mesh.vertices.size());
  for (unsigned v = 0; v < part.mNumVertices; ++v) {
    const aiVector3D p = frame * part.mVertices[v];
    mesh.vertices.emplace_back(p.x, p.y, p.z);
  }
  for (unsigned f = 0; f < part.mNumFaces; ++f) {
    const aiFace& face = part.mFaces[f];
    if (face.mNumIndices != 3) continue;  // points and lines carry no surface
    mesh.triangles.push_back({base + static_cast<int>(face.mIndices[0]),
                              base + static_cast<int>(face.mIndices[1]),
                              base + static_cast<int>(face.mIndices[2])});
  }
}

void appendNode(const aiScene& scene, const aiNode& node, const aiMatrix4x4& parent,
                std::vector<char>& used, Mesh& mesh) {
  const aiMatrix4x4 frame = parent * node.mTransformation;
  for (unsigned m = 0; m < node.mNumMeshes; ++m) {
    used[node.mMeshes[m]] = 1;
    appendMesh(*scene.mMeshes[node.mMeshes[m]], frame, mesh);
  }
  for (unsigned c = 0; c < node.mNumChildren; ++c)
    appendNode(scene, *node.mChildren[c], frame, used, mesh);
}

}  // namespace

bool readMeshFile(const std::string& path, Mesh& mesh, std::string& error) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(path, aiProcess_Triangulate);
  if (!scene) {
    error = importer.GetErrorString();
    return false;
  }
  mesh = Mesh();
  // Meshes through the node tree, in the scene's frame; a point cloud's
  // mesh may hang on no node, and is then taken as stored.
  std::vector<char> used(scene->mNumMeshes, 0);
  if (scene->mRootNode) appendNode(*scene, *scene->mRootNode, aiMatrix4x4(), used, mesh);
  for (unsigned m = 0; m < scene->mNumMeshes; ++m)
    if (!used[m]) appendMesh(*scene->mMeshes[m], aiMatrix4x4(), mesh);
  if (mesh.vertices.empty()) {
    error = "no vertices in the file";
    return false;
  }
  return true;
}

bool isPointTextFile(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "xyz" || ext == "txt" || ext == "pts" || ext == "asc" || ext == "csv";
}

bool readPointText(std::istream& in, std::vector<Vector3d>& points, std::string& error) {
  points.clear();
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    std::replace(line.begin(), line.end(), ',', ' ');
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const char* p = line.c_str();
    Vector3d v;
    for (int k = 0; k < 3; ++k) {
      char* end = nullptr;
      v[k] = std::strtod(p, &end);
      if (end == p || !std::isfinite(v[k]) ||
          (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end)))) {
        error = "line " + std::to_string(number) + ": expected three numbers x y z";
        return false;
      }
      p = end;
    }
    points.push_back(v);
  }
  if (points.empty()) {
    error = "no points in the file";
    return false;
  }
  return true;
}

WeldCounts weldVertices(Mesh& mesh) {
  const std::size_t n = mesh.vertices.size();
  // Representative of each vertex: the first one with the same coordinates,
  // found by sorting the indices by position (ties kept in file order).
  std::vector<int> order(n), representative(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<int>(i);
  auto key = [&](int i) {
    const Vector3d& v = mesh.vertices[i];
    return std::make_tuple(v.x(), v.y(), v.z());
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
  for (std::size_t j = 0; j < n; ++j)
    representative[order[j]] =
        j > 0 && key(order[j]) == key(order[j - 1]) ? representative[order[j - 1]] : order[j];
  WeldCounts counts;
  std::vector<char> keep(n, 0);
  if (mesh.triangles.empty()) {
    for (std::size_t i = 0; i < n; ++i) keep[i] = representative[i] == static_cast<int>(i);
  } else {
    for (auto& tri : mesh.triangles)
      for (int& index : tri) keep[representative[index]] = 1;
  }
  std::vector<int> newIndex(n, -1);
  std::vector<Vector3d> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) {
      newIndex[i] = static_cast<int>(kept.size());
      kept.push_back(mesh.vertices[i]);
    } else if (representative[i] != static_cast<int>(i)) {
      ++counts.merged;
    } else {
      ++counts.unreferenced;
    }
  }
  for (auto& tri : mesh.triangles)
    for (int& index : tri) index = newIndex[representative[index]];
  mesh.vertices.swap(kept);
  return counts;
}

std::vector<Vector3d> areaWeightedNormals(const Mesh& mesh) {
  std::vector<Vector3d> sum(mesh.vertices.size(), Vector3d::Zero());
  std::vector<double> magnitude(mesh.vertices.size(), 0.0);
  for (const auto& tri : mesh.triangles) {
    const Vector3d& a = mesh.vertices[tri[0]];
    // Twice the area times the unit face normal.
    const Vector3d n = (mesh.vertices[tri[1]] - a).cross(mesh.vertices[tri[2]] - a);
    const double length = n.norm();
    for (int index : tri) {
      sum[index] += n;
      magnitude[index] += length;
    }
  }
  for (std::size_t i = 0; i < sum.size(); ++i) {
    const double length = sum[i].norm();
    // A sum that cancelled down to rounding noise has no direction.
    if (length > 1e-12 * magnitude[i] && length > 0)
      sum[i] /= length;
    else
      sum[i].setZero();
  }
  return sum;
}

std::vector<Vector3d> pcaNormals(const std::vector<Vector3d>& points, int k,
                                 std::vector<int>& neighbours) {
  const int n = static_cast<int>(points.size());
  k = std::max(0, std::min(k, n - 1));
  ANNpointArray data = annAllocPts(n, 3);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) data[i][c] = points[i][c];
  auto* tree = new ANNkd_tree(data, n, 3, 1, ANN_KD_SUGGEST);
  std::vector<int> index(k + 1);
  std::vector<double> squared(k + 1);
  neighbours.assign(static_cast<std::size_t>(n) * k, 0);
  std::vector<Vector3d> normals(n);
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen;
  for (int i = 0; i < n; ++i) {
    tree->annkSearch(data[i], k + 1, index.data(), squared.data(), 0.0);
    // The point itself is among the k + 1 found (first, unless a duplicate
    // ties with it); the other k are its neighbours.
    int stored = 0;
    for (int j = 0; j <= k && stored < k; ++j)
      if (index[j] != i) neighbours[static_cast<std::size_t>(i) * k + stored++] = index[j];
    for (; stored < k; ++stored) neighbours[static_cast<std::size_t>(i) * k + stored] = index[k];
    Vector3d mean = points[i];
    for (int j = 0; j < k; ++j) mean += points[neighbours[static_cast<std::size_t>(i) * k + j]];
    mean /= k + 1;
    Eigen::Matrix3d covariance = (points[i] - mean) * (points[i] - mean).transpose();
    for (int j = 0; j < k; ++j) {
      const Vector3d d = points[neighbours[static_cast<std::size_t>(i) * k + j]] - mean;
      covariance += d * d.transpose();
    }
    eigen.compute(covariance);
    normals[i] = eigen.eigenvectors().col(0).normalized();  // smallest eigenvalue first
  }
  delete tree;
  annDeallocPts(data);
  annClose();
  return normals;
}

void orientNormals(const std::vector<Vector3d>& points, const std::vector<int>& neighbours, int k,
                   std::vector<Vector3d>& normals) {
  const std::size_t n = points.size();
  if (n == 0) return;
  // Symmetric adjacency in compressed rows: i -> j for each listed neighbour and j -> i.
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j) {
      ++start[i + 1];
      ++start[neighbours[i * k + j] + 1];
    }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<int> adjacent(start[n]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j) {
      const int other = neighbours[i * k + j];
      adjacent[fill[i]++] = other;
      adjacent[fill[other]++] = static_cast<int>(i);
    }

  Vector3d centroid = Vector3d::Zero();
  for (const Vector3d& p : points) centroid += p;
  centroid /= static_cast<double>(n);
  std::vector<std::size_t> byDistance(n);
  for (std::size_t i = 0; i < n; ++i) byDistance[i] = i;
  std::stable_sort(byDistance.begin(), byDistance.end(), [&](std::size_t a, std::size_t b) {
    return (points[a] - centroid).squaredNorm() > (points[b] - centroid).squaredNorm();
  });

  using Edge = std::pair<double, std::pair<int, int>>;  // cost, (from, to)
  std::priority_queue<Edge, std::vector<Edge>, std::greater<Edge>> queue;
  std::vector<char> done(n, 0);
  std::vector<int> part;
  for (std::size_t seed : byDistance) {
    if (done[seed]) continue;
    if (normals[seed].dot(points[seed] - centroid) < 0) normals[seed] = -normals[seed];
    queue.push({0.0, {static_cast<int>(seed), static_cast<int>(seed)}});
    part.clear();
    while (!queue.empty()) {
      const auto [from, to] = queue.top().second;
      queue.pop();
      if (done[to]) continue;
      done[to] = 1;
      part.push_back(to);
      if (normals[from].dot(normals[to]) < 0) normals[to] = -normals[to];
      for (std::size_t e = start[to]; e < start[to + 1]; ++e) {
        const int next = adjacent[e];
        if (!done[next]) queue.push({1.0 - std::abs(normals[to].dot(normals[next])), {to, next}});
      }
    }
    // The seed's own side can be a coin toss (a thin tip, a flat patch):
    // the part as a whole points away from the centroid.
    double outward = 0;
    for (int i : part) {
      const Vector3d radial = points[i] - centroid;
      const double length = radial.norm();
      if (length > 0) outward += normals[i].dot(radial) / length;
    }
    if (outward < 0)
      for (int i : part) normals[i] = -normals[i];
  }
}

std::vector<std::size_t> uniformSample(std::size_t count, std::size_t n, std::uint64_t seed) {
  n = std::min(n, count);
  // mt19937_64's output is fixed by the standard; the distributions are not,
  // so the bounded draw is done here by rejection.
  std::mt19937_64 generator(seed);
  auto below = [&](std::uint64_t bound) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t r;
    do r = generator();
    while (r >= limit);
    return r % bound;
  };
  std::vector<std::size_t> index(count);
  for (std::size_t i = 0; i < count; ++i) index[i] = i;
  for (std::size_t i = 0; i < n; ++i) std::swap(index[i], index[i + below(count - i)]);
  index.resize(n);
  std::sort(index.begin(), index.end());
  return index;
}

void writePoints(std::ostream& out, const std::vector<Vector3d>& points,
                 const std::vector<Vector3d>& normals) {
  char buffer[64];
  std::string line;
  for (std::size_t i = 0; i < points.size(); ++i) {
    line.clear();
    for (int c = 0; c < 6; ++c) {
      const double v = c < 3 ? points[i][c] : normals[i][c - 3];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
      if (c > 0) line += ' ';
      line.append(buffer, result.ptr);
    }
    line += '\n';
    out << line;
  }
}

}  // namespace icp::prepare
