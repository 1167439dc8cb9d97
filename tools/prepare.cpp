// icpbench-prepare's steps: reading meshes and point sets, merging vertices,
// normals, sampling and writing.
#include "prepare.h"

#include <ANN/ANN.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <strings.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <assimp/Importer.hpp>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <queue>
#include <random>
#include <sstream>
#include <tuple>

#include "loop/registration.h"
#include "program/cloud_reader.h"

namespace icp::prepare {

namespace {

// "x y z" of a stored vertex, for messages.
std::string vertexText(const aiVector3D& p) {
  std::ostringstream s;
  s << p.x << ' ' << p.y << ' ' << p.z;
  return s.str();
}

// Appends the vertices and triangles of one assimp mesh, moved by `frame`.
// A vertex that is not finite, or a face naming a vertex the mesh does not
// have, refuses the file (assimp passes both through unchecked).
bool appendMesh(const aiMesh& part, const aiMatrix4x4& frame, Mesh& mesh, std::string& error) {
  const int base = static_cast<int>(mesh.vertices.size());
  for (unsigned v = 0; v < part.mNumVertices; ++v) {
    const aiVector3D stored = part.mVertices[v];
    const aiVector3D p = frame * stored;
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      error = "vertex \"" + vertexText(stored) + "\" is not finite" +
              (std::isfinite(stored.x) && std::isfinite(stored.y) && std::isfinite(stored.z)
                   ? " once moved by the file's node transformation"
                   : "");
      return false;
    }
    mesh.vertices.emplace_back(p.x, p.y, p.z);
  }
  // Normals turn with the frame's inverse transpose. A part without them
  // leaves the mesh without any.
  if (part.HasNormals() && mesh.normals.size() == static_cast<std::size_t>(base)) {
    aiMatrix3x3 turn(frame);
    turn.Inverse().Transpose();
    for (unsigned v = 0; v < part.mNumVertices; ++v) {
      const aiVector3D n = turn * part.mNormals[v];
      mesh.normals.emplace_back(n.x, n.y, n.z);
    }
  } else {
    mesh.normals.clear();
    mesh.normals.shrink_to_fit();
  }
  for (unsigned f = 0; f < part.mNumFaces; ++f) {
    const aiFace& face = part.mFaces[f];
    if (face.mNumIndices != 3) continue;  // points and lines carry no surface
    for (unsigned k = 0; k < 3; ++k)
      if (face.mIndices[k] >= part.mNumVertices) {
        error = "a face names vertex " + std::to_string(face.mIndices[k]) + " of " +
                std::to_string(part.mNumVertices) + " (numbered from 0)";
        return false;
      }
    mesh.triangles.push_back({base + static_cast<int>(face.mIndices[0]),
                              base + static_cast<int>(face.mIndices[1]),
                              base + static_cast<int>(face.mIndices[2])});
  }
  return true;
}

bool appendNode(const aiScene& scene, const aiNode& node, const aiMatrix4x4& parent,
                std::vector<char>& used, Mesh& mesh, std::string& error) {
  const aiMatrix4x4 frame = parent * node.mTransformation;
  for (unsigned m = 0; m < node.mNumMeshes; ++m) {
    used[node.mMeshes[m]] = 1;
    if (!appendMesh(*scene.mMeshes[node.mMeshes[m]], frame, mesh, error)) return false;
  }
  for (unsigned c = 0; c < node.mNumChildren; ++c)
    if (!appendNode(scene, *node.mChildren[c], frame, used, mesh, error)) return false;
  return true;
}

// ---------------------------------------------------------------- declared counts

// Bytes of a PLY scalar type in a binary file; 0 for a name PLY does not define.
int plyTypeSize(const std::string& type) {
  static const std::pair<const char*, int> sizes[] = {
      {"char", 1},   {"int8", 1},    {"uchar", 1},  {"uint8", 1},  {"short", 2}, {"int16", 2},
      {"ushort", 2}, {"uint16", 2},  {"int", 4},    {"int32", 4},  {"uint", 4},  {"uint32", 4},
      {"float", 4},  {"float32", 4}, {"double", 8}, {"float64", 8}};
  for (const auto& [name, size] : sizes)
    if (type == name) return size;
  return 0;
}

struct PlyProperty {
  std::string countType;  // empty for a scalar
  std::string type;
};

struct PlyElement {
  std::string name;
  unsigned long long count = 0;
  std::vector<PlyProperty> properties;
};

// A count as assimp reads it (digits from the start, 0 without any), but
// saturating instead of wrapping, so that no huge count passes as a small one.
unsigned long long declaredCount(const std::string& text) {
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (ULLONG_MAX - digit) / 10) return ULLONG_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// A binary list's length, as a number whatever its type (signed types
// negative when the file says so).
double binaryValue(const char* bytes, const std::string& type, bool bigEndian) {
  unsigned char b[8];
  const int size = plyTypeSize(type);
  for (int i = 0; i < size; ++i)
    b[i] = static_cast<unsigned char>(bytes[bigEndian ? size - 1 - i : i]);
  auto as = [&](auto value) {
    std::memcpy(&value, b, sizeof value);
    return static_cast<double>(value);
  };
  if (type == "char" || type == "int8") return as(std::int8_t{});
  if (type == "uchar" || type == "uint8") return as(std::uint8_t{});
  if (type == "short" || type == "int16") return as(std::int16_t{});
  if (type == "ushort" || type == "uint16") return as(std::uint16_t{});
  if (type == "int" || type == "int32") return as(std::int32_t{});
  if (type == "uint" || type == "uint32") return as(std::uint32_t{});
  if (type == "float" || type == "float32") return as(float{});
  return as(double{});
}

// A list of `length` values where at most `most` fit in the `left` bytes
// that follow its length: refused.
bool listFits(const PlyElement& e, unsigned long long instance, double length, std::uintmax_t most,
              std::uintmax_t left, std::string& error) {
  if (length >= 0 && length <= static_cast<double>(most)) return true;
  std::ostringstream s;
  s.precision(17);
  s << "element " << e.name << " " << instance << ": a list of " << length << " values, but the "
    << left << " bytes left in the file hold at most " << most;
  error = s.str();
  return false;
}

// A binary file's list lengths, read in order as assimp reads them.
bool binaryListsFit(std::istream& in, const std::vector<PlyElement>& elements, std::uintmax_t body,
                    bool bigEndian, std::string& error) {
  std::uintmax_t position = 0;  // bytes into the body
  char bytes[8];
  for (const PlyElement& e : elements) {
    const bool hasList = std::any_of(e.properties.begin(), e.properties.end(),
                                     [](const PlyProperty& p) { return !p.countType.empty(); });
    if (!hasList) {
      std::uintmax_t skip = 0;
      for (const PlyProperty& p : e.properties)
        skip += static_cast<std::uintmax_t>(plyTypeSize(p.type));
      skip *= e.count;  // fits: the header's counts were checked
      in.ignore(static_cast<std::streamsize>(skip));
      position += skip;
      continue;
    }
    for (unsigned long long i = 0; i < e.count; ++i) {
      for (const PlyProperty& p : e.properties) {
        if (p.countType.empty()) {
          const int size = plyTypeSize(p.type);
          in.ignore(size);
          position += static_cast<std::uintmax_t>(size);
          continue;
        }
        const int countSize = plyTypeSize(p.countType);
        if (!in.read(bytes, countSize)) return true;  // the file ends: assimp will say
        position += static_cast<std::uintmax_t>(countSize);
        const double length = binaryValue(bytes, p.countType, bigEndian);
        const std::uintmax_t left = body - std::min(body, position);
        const int itemSize = plyTypeSize(p.type);
        if (!listFits(e, i, length, left / itemSize, left, error)) return false;
        const auto skip = static_cast<std::uintmax_t>(length) * itemSize;
        in.ignore(static_cast<std::streamsize>(skip));
        position += skip;
      }
    }
  }
  return true;
}

// Where assimp's reading of one text value of `type` at `c` stops, and the
// value; nullptr where assimp gives up on the whole file (a real number
// that does not start with a digit).
const char* textValue(const char* c, const std::string& type, double& value) {
  const bool real = type == "float" || type == "float32" || type == "double" || type == "float64";
  const bool unsignedType = type[0] == 'u';
  bool negative = false;
  if (!unsignedType && (*c == '-' || *c == '+')) negative = *c++ == '-';
  auto digits = [&](double& v) {
    v = 0;
    for (; *c >= '0' && *c <= '9'; ++c) v = v * 10 + (*c - '0');
  };
  if (!real) {
    digits(value);
    if (negative) value = -value;
    return c;
  }
  if (strncasecmp(c, "nan", 3) == 0) {
    value = std::nan("");
    return c + 3;
  }
  if (strncasecmp(c, "inf", 3) == 0) {
    value = negative ? -HUGE_VAL : HUGE_VAL;
    return c + (strncasecmp(c + 3, "inity", 5) == 0 ? 8 : 3);
  }
  auto point = [&] { return (*c == '.' || *c == ',') && c[1] >= '0' && c[1] <= '9'; };
  if (!(*c >= '0' && *c <= '9') && !point()) return nullptr;
  double whole, fraction = 0, exponent = 0, scale = 1;
  digits(whole);
  if (point()) {
    ++c;
    for (; *c >= '0' && *c <= '9'; ++c) fraction += (*c - '0') * (scale /= 10);
  }
  if (*c == 'e' || *c == 'E') {
    ++c;
    const bool down = *c == '-';
    if (down || *c == '+') ++c;
    digits(exponent);
    if (down) exponent = -exponent;
  }
  value = (whole + fraction) * std::pow(10.0, exponent);
  if (negative) value = -value;
  return c;
}

// A text file's list lengths. Assimp reads one instance per line (a line
// ends at '\n', '\r', '\f' or '\0'; empty lines are skipped), its values
// separated by spaces and tabs; a list's length comes first. Each value of
// the list needs at least a character and a separator.
bool textListsFit(std::istream& in, const std::vector<PlyElement>& elements, std::uintmax_t body,
                  std::string& error) {
  std::size_t element = 0;
  unsigned long long instance = 0;
  auto settle = [&] {  // on the element the next instance belongs to
    while (element < elements.size() &&
           (instance >= elements[element].count || elements[element].properties.empty())) {
      ++element;
      instance = 0;
    }
  };
  settle();
  std::uintmax_t lineStart = 0;  // bytes into the body
  std::string line;
  while (element < elements.size() && std::getline(in, line)) {
    for (std::size_t begin = 0; begin <= line.size() && element < elements.size();) {
      std::size_t end = line.find_first_of(std::string("\r\f\0", 3), begin);
      if (end == std::string::npos) end = line.size();
      if (end == begin) {
        begin = end + 1;
        continue;
      }
      const PlyElement& e = elements[element];
      std::string segment = line.substr(begin, end - begin);  // ends in '\0'
      const char* c = segment.c_str();
      auto skipSpaces = [&] {
        while (*c == ' ' || *c == '\t') ++c;
        return *c != '\0';
      };
      double value;
      for (const PlyProperty& p : e.properties) {
        if (!skipSpaces()) break;  // the instance ends early: the rest take defaults
        if (p.countType.empty()) {
          if (!(c = textValue(c, p.type, value))) return true;  // assimp refuses the file
          continue;
        }
        if (!(c = textValue(c, p.countType, value))) return true;
        const std::uintmax_t used =
            lineStart + begin + static_cast<std::uintmax_t>(c - segment.c_str());
        const std::uintmax_t left = body - std::min(body, used);
        if (!listFits(e, instance, value, (left + 1) / 2, left, error)) return false;
        const double length = value;
        for (double k = 0; k < length && skipSpaces(); ++k)
          if (!(c = textValue(c, p.type, value))) return true;
      }
      ++instance;
      settle();
      begin = end + 1;
    }
    lineStart += line.size() + 1;
  }
  return true;
}

// Every count a PLY file declares against the bytes that would have to hold
// it: each element's count in the header (a value takes at least its size in
// binary, a digit and a separator in text), and in a binary file each list's
// length. Assimp allocates for both before reading what they count.
bool plyCountsFit(std::istream& in, std::uintmax_t fileSize, std::string& error) {
  std::string line, word;
  std::getline(in, line);
  if (line != "ply" && line != "ply\r") return true;  // not a PLY: assimp will say
  std::string format;
  std::vector<PlyElement> elements;
  bool ended = false;
  while (!ended && std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    while (fields >> word) f.push_back(word);
    if (f.empty()) continue;
    if (f[0] == "format" && f.size() > 1) {
      format = f[1];
    } else if (f[0] == "element" && f.size() > 2) {
      elements.push_back({f[1], declaredCount(f[2]), {}});
    } else if (f[0] == "property" && !elements.empty()) {
      if (f.size() > 3 && f[1] == "list")
        elements.back().properties.push_back({f[2], f[3]});
      else if (f.size() > 1)
        elements.back().properties.push_back({"", f[1]});
    } else if (f[0] == "end_header") {
      ended = true;
    }
  }
  if (!ended) return true;  // assimp refuses a header without an end
  const std::streamoff start = in.tellg();
  if (start < 0 || static_cast<std::uintmax_t>(start) > fileSize) return true;
  const std::uintmax_t body = fileSize - static_cast<std::uintmax_t>(start);
  const bool binary = format == "binary_little_endian" || format == "binary_big_endian";
  bool lists = false;

  // The header's counts. A text file's last value needs no separator after it.
  std::uintmax_t used = 0;
  const std::uintmax_t available = binary ? body : body + 1;
  for (const PlyElement& e : elements) {
    std::uintmax_t least = 0;  // bytes of one instance, at least
    for (const PlyProperty& p : e.properties) {
      const bool list = !p.countType.empty();
      lists = lists || list;
      if (!binary) {
        least += 2;
        continue;
      }
      const std::string& type = list ? p.countType : p.type;
      if (plyTypeSize(type) == 0 || (list && plyTypeSize(p.type) == 0)) {
        error = "element " + e.name + ": unknown property type '" +
                (plyTypeSize(type) == 0 ? type : p.type) + "'";
        return false;
      }
      least += static_cast<std::uintmax_t>(plyTypeSize(type));
    }
    if (least == 0) continue;  // an element without properties takes no room
    const std::uintmax_t room = (available - used) / least;
    if (e.count > room) {
      error = "the header declares " + std::to_string(e.count) + " " + e.name +
              " elements, but the " + std::to_string(body) + " bytes after it hold at most " +
              std::to_string(room);
      return false;
    }
    used += e.count * least;
  }
  if (!lists) return true;
  return binary ? binaryListsFit(in, elements, body, format == "binary_big_endian", error)
                : textListsFit(in, elements, body, error);
}

// An OFF header's vertex and face counts against the bytes after them: each
// vertex and each face is at least one number and a separator. Assimp
// allocates for both counts first.
bool offCountsFit(std::istream& in, std::uintmax_t fileSize, bool offName, std::string& error) {
  auto next = [&](std::string& token) {
    while (in >> token) {
      if (token[0] != '#') return true;
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return false;
  };
  std::string token;
  if (!next(token)) return true;
  const std::size_t keyword = token.rfind("OFF");
  const bool header = keyword != std::string::npos && keyword + 3 == token.size();
  if (!header && !offName) return true;  // neither named nor marked as OFF
  if (header) {
    const bool dimension = token.find('n') < keyword;  // "nOFF": a dimension comes first
    if (!next(token) || (dimension && !next(token))) return true;
  }
  if (token.empty() || token[0] < '0' || token[0] > '9') return true;  // assimp will say
  const unsigned long long vertices = declaredCount(token);
  if (!next(token)) return true;
  const unsigned long long faces = declaredCount(token);
  const std::streamoff end = in.tellg();
  if (end < 0 || static_cast<std::uintmax_t>(end) > fileSize) return true;
  // Up to two values a byte each, the last one without a separator.
  const std::uintmax_t room = (fileSize - static_cast<std::uintmax_t>(end) + 1) / 2;
  if (vertices > room || faces > room - vertices) {
    error = "the header declares " + std::to_string(vertices) + " vertices and " +
            std::to_string(faces) + " faces, but the " +
            std::to_string(fileSize - static_cast<std::uintmax_t>(end)) +
            " bytes after it hold at most " + std::to_string(room) + " of both";
    return false;
  }
  return true;
}

// The file name's extension in lower case ("" without one).
std::string lowerExtension(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A whole number written in digits only; `value` saturates.
bool wholeNumber(const std::string& word, unsigned long long& value) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
  value = declaredCount(word);
  return true;
}

bool isNumber(const std::string& word) {
  char* end = nullptr;
  std::strtod(word.c_str(), &end);
  return end != word.c_str() && *end == '\0';
}

// Up to 24 characters of a word, for messages.
std::string shownWord(const std::string& word) {
  return word.size() > 24 ? word.substr(0, 24) + "..." : word;
}

// An OFF file's body against its header, line by line as assimp reads it:
// each vertex line starts with its coordinates, each face line with its
// vertex count (3 to 9, assimp's range) and that many indices of vertices
// the file has. Assimp clamps an index out of range to the last vertex,
// drops a face it cannot take and stops early at the end of the file,
// each without failing: refused here instead. A file without the OFF
// keyword passes unless named .off (assimp's reading of such a header
// takes its first count for something else).
bool offContentValid(std::istream& in, bool offName, std::string& error) {
  std::string line;
  long number = 0;
  auto nextLine = [&] {
    if (!std::getline(in, line)) return false;
    ++number;
    return true;
  };
  // The header's words, comments and blank lines skipped, up to the line
  // holding the face count (its edge count is not used).
  std::vector<std::string> header;
  bool keyword = false, dimension = false, homogeneous = false;
  std::size_t wanted = 3;  // keyword, vertices, faces; one more with a dimension
  while (header.size() < wanted) {
    if (!nextLine()) {
      if (!keyword) return true;  // no OFF: assimp says what it is
      error = "the OFF header ends before its vertex and face counts";
      return false;
    }
    for (const std::string& w : wordsOf(line.substr(0, line.find('#')))) {
      if (header.empty()) {
        const std::size_t at = w.rfind("OFF");
        keyword = at != std::string::npos && at + 3 == w.size();
        if (!keyword) {
          if (!offName) return true;
          error = "no OFF header: the file starts with \"" + shownWord(w) + "\", not OFF";
          return false;
        }
        const std::string prefix = w.substr(0, at);
        dimension = prefix.find('n') != std::string::npos;
        homogeneous = prefix.find('4') != std::string::npos;
        if (dimension) wanted = 4;
      }
      if (header.size() < wanted) header.push_back(w);
    }
  }
  unsigned long long counts[3] = {3, 0, 0};  // dimension, vertices, faces
  const char* names[3] = {"dimension", "vertex count", "face count"};
  for (std::size_t k = dimension ? 0 : 1, i = 1; k < 3; ++k, ++i)
    if (!wholeNumber(header[i], counts[k])) {
      error = "the OFF header's " + std::string(names[k]) + " \"" + shownWord(header[i]) +
              "\" is not a whole number";
      return false;
    }
  if (counts[0] < 1 || counts[0] > 3) {
    error = "the OFF header's dimension " + std::to_string(counts[0]) + " (1 to 3 are read)";
    return false;
  }
  const unsigned long long vertices = counts[1], faces = counts[2];
  const unsigned long long coordinates = counts[0] + (homogeneous ? 1 : 0);
  // The next line that is not blank, as the record `what` of `count`.
  auto record = [&](const char* what, unsigned long long i, unsigned long long count,
                    std::vector<std::string>& words) {
    do {
      if (!nextLine()) {
        error = "the header declares " + std::to_string(count) + " " + what + "s, but the file " +
                "ends after " + std::to_string(i);
        return false;
      }
      words = wordsOf(line);
    } while (words.empty());
    return true;
  };
  std::vector<std::string> words;
  for (unsigned long long i = 0; i < vertices; ++i) {
    if (!record("vertice", i, vertices, words)) return false;
    const std::string where = "line " + std::to_string(number) + " (vertex " + std::to_string(i) + ")";
    for (unsigned long long c = 0; c < coordinates; ++c)
      if (c >= words.size() || !isNumber(words[c])) {
        error = where + ": " +
                (c >= words.size() ? "holds " + std::to_string(words.size()) + " numbers, not " +
                                         std::to_string(coordinates) + " coordinates"
                                   : "\"" + shownWord(words[c]) + "\" is not a number");
        return false;
      }
  }
  for (unsigned long long i = 0; i < faces; ++i) {
    if (!record("face", i, faces, words)) return false;
    const std::string where = "line " + std::to_string(number) + " (face " + std::to_string(i) + ")";
    unsigned long long size = 0;
    if (!wholeNumber(words[0], size)) {
      error = where + ": \"" + shownWord(words[0]) + "\" is not a vertex count";
      return false;
    }
    if (size < 3 || size > 9) {
      error = where + ": " + std::to_string(size) + " vertices (a face takes 3 to 9)";
      return false;
    }
    if (words.size() < size + 1) {
      error = where + ": " + std::to_string(words.size() - 1) + " of its " + std::to_string(size) +
              " vertex indices";
      return false;
    }
    for (unsigned long long k = 1; k <= size; ++k) {
      unsigned long long index = 0;
      if (!wholeNumber(words[k], index)) {
        error = where + ": \"" + shownWord(words[k]) + "\" is not a vertex index";
        return false;
      }
      if (index >= vertices) {
        error = where + ": a face names vertex " + shownWord(words[k]) + " of " +
                std::to_string(vertices) + " (numbered from 0)";
        return false;
      }
    }
  }
  return true;
}

// An OBJ file's faces: assimp keeps an "f" of one or two vertices as a point
// or a line, which carries no surface and would be dropped unseen.
bool objFacesValid(std::istream& in, std::string& error) {
  std::string line, part;
  long number = 0;
  while (std::getline(in, line)) {
    const long first = ++number;
    // A backslash at the end continues the line.
    while (!line.empty() && (line.back() == '\\' || line.back() == '\r')) {
      const bool continued = line.back() == '\\';
      line.pop_back();
      if (continued && std::getline(in, part)) {
        ++number;
        line += ' ' + part;
      }
    }
    const std::vector<std::string> words = wordsOf(line.substr(0, line.find('#')));
    if (words.empty() || words[0] != "f" || words.size() >= 4) continue;
    error = "line " + std::to_string(first) + ": a face of " + std::to_string(words.size() - 1) +
            " vertices (a face needs at least 3)";
    return false;
  }
  return true;
}

// A PLY mesh through icpbench's own PLY reader, which checks every count,
// list and index against the file.
bool readPlyMesh(const std::string& path, Mesh& mesh, std::string& error) {
  CloudReadOptions options;
  options.faces = true;
  options.splitAtConcaveCorner = true;
  Cloud cloud;
  if (const CloudStatus status = readCloud(path, options, cloud); !status) {
    // Without the path: the caller names the file.
    const std::string prefix = path + ": ";
    error = status.message.rfind(prefix, 0) == 0 ? status.message.substr(prefix.size())
                                                 : status.message;
    return false;
  }
  mesh.vertices = std::move(cloud.points);
  mesh.normals = std::move(cloud.normals);
  mesh.triangles = std::move(cloud.triangles);
  // At full precision, as the point-cloud reader and icpbench read the same
  // vertices; -0 as 0, as the other formats give it (through their frame).
  for (Vector3d& v : mesh.vertices) v += Vector3d::Zero();
  if (mesh.vertices.empty()) {
    error = "no vertices in the file";
    return false;
  }
  return true;
}

}  // namespace

bool declaredCountsFit(const std::string& path, std::string& error) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) return true;  // assimp says why it cannot read it
  const std::size_t dot = path.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char magic[3] = {};
  in.read(magic, 3);
  in.seekg(0);
  if (std::string(magic, 3) == "ply") return plyCountsFit(in, size, error);
  in.clear();
  return offCountsFit(in, size, ext == "off", error);
}

bool readMeshFile(const std::string& path, Mesh& mesh, std::string& error) {
  mesh = Mesh();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    error = "not a regular file";
    return false;
  }
  if (!declaredCountsFit(path, error)) return false;
  if (sniffContent(path) == Content::Ply) return readPlyMesh(path, mesh, error);
  const std::string ext = lowerExtension(path);
  if (ext == "ply" && std::filesystem::exists(status)) {
    error = "not a PLY file: it does not start with the line \"ply\"";
    return false;
  }
  {
    std::ifstream in(path, std::ios::binary);
    if (in && !offContentValid(in, ext == "off", error)) return false;
  }
  if (ext == "obj") {
    std::ifstream in(path, std::ios::binary);
    if (in && !objFacesValid(in, error)) return false;
  }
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
  if (scene->mRootNode && !appendNode(*scene, *scene->mRootNode, aiMatrix4x4(), used, mesh, error))
    return false;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m)
    if (!used[m] && !appendMesh(*scene->mMeshes[m], aiMatrix4x4(), mesh, error)) return false;
  if (mesh.vertices.empty()) {
    error = "no vertices in the file";
    return false;
  }
  return true;
}

Content sniffContent(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Content::Other;
  std::ifstream in(path, std::ios::binary);
  char bytes[4096];
  in.read(bytes, sizeof bytes);
  const std::string head(bytes, static_cast<std::size_t>(in.gcount()));
  if (head.rfind("ply\n", 0) == 0 || head.rfind("ply\r\n", 0) == 0) return Content::Ply;
  if (head.rfind("# .PCD", 0) == 0) return Content::Pcd;
  // Past comment lines, the header's first keyword.
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t nl = std::min(head.find('\n', at), head.size());
    const std::string line = head.substr(at, nl - at);
    if (line.empty() || line[0] != '#')
      return line.rfind("VERSION", 0) == 0 || line.rfind("FIELDS", 0) == 0 ? Content::Pcd
                                                                            : Content::Other;
    at = nl + 1;
  }
  return Content::Other;
}

bool plyDeclaresFaces(const std::string& path) {
  // The header within its first MiB: a longer one is no mesh assimp should
  // read, and the point-cloud reader refuses it with the reason.
  std::ifstream in(path, std::ios::binary);
  std::string head(1 << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::istringstream lines(head);
  std::string line, word, name, count;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    if (!(fields >> word)) continue;
    if (word == "end_header") break;
    if (word == "element" && fields >> name >> count && name == "face" && declaredCount(count) > 0)
      return true;
  }
  return false;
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
  std::vector<Vector3d> normals;
  return readPointText(in, points, normals, error);
}

bool readPointText(std::istream& in, std::vector<Vector3d>& points, std::vector<Vector3d>& normals,
                   std::string& error) {
  points.clear();
  normals.clear();
  bool six = true;  // every line so far is x y z nx ny nz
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
    if (!six) continue;
    // Exactly three more numbers, finite, and nothing after them.
    Vector3d n;
    for (int k = 0; k < 3 && six; ++k) {
      char* end = nullptr;
      n[k] = std::strtod(p, &end);
      six = end != p && std::isfinite(n[k]) &&
            (*end == '\0' || std::isspace(static_cast<unsigned char>(*end)));
      p = end;
    }
    six = six && line.find_first_not_of(" \t\r", static_cast<std::size_t>(p - line.c_str())) ==
                     std::string::npos;
    if (six) normals.push_back(n);
  }
  if (points.empty()) {
    error = "no points in the file";
    return false;
  }
  if (!six) normals.clear();
  return true;
}

std::string coordinatesTooLarge(const std::vector<Vector3d>& points) {
  const int n = static_cast<int>(std::min<std::size_t>(points.size(), INT_MAX));
  const double limit = Registration::coordinateLimit(std::max(n, 1));
  double largest = 0;
  for (const Vector3d& p : points) largest = std::fmax(largest, p.cwiseAbs().maxCoeff());
  if (largest <= limit) return "";
  std::ostringstream s;
  s << "Coordinates too large: distances would overflow (the limit is " << limit << " for " << n
    << " points)!";
  return s.str();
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
  std::vector<Vector3d> kept, keptNormals;
  const bool normals = mesh.normals.size() == n;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) {
      newIndex[i] = static_cast<int>(kept.size());
      kept.push_back(mesh.vertices[i]);
      if (normals) keptNormals.push_back(mesh.normals[i]);
    } else if (representative[i] != static_cast<int>(i)) {
      ++counts.merged;
    } else {
      ++counts.unreferenced;
    }
  }
  for (auto& tri : mesh.triangles)
    for (int& index : tri) index = newIndex[representative[index]];
  mesh.vertices.swap(kept);
  if (normals) mesh.normals.swap(keptNormals);
  return counts;
}

void makeUnit(std::vector<Vector3d>& normals) {
  for (Vector3d& n : normals) {
    // Scaled first, so that no square overflows or vanishes.
    const double largest = n.cwiseAbs().maxCoeff();
    if (largest > 0 && std::isfinite(largest) && n.allFinite()) {
      n /= largest;
      n.normalize();
    } else {
      n.setZero();
    }
  }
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
  neighbours.assign(static_cast<std::size_t>(n) * k, 0);
  std::vector<Vector3d> normals(n);
  if (n == 0) return normals;
  ANNpointArray data = annAllocPts(n, 3);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) data[i][c] = points[i][c];
  auto* tree = new ANNkd_tree(data, n, 3, 1, ANN_KD_SUGGEST);
  std::vector<int> index(k + 1);
  std::vector<double> squared(k + 1);
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen;
  for (int i = 0; i < n; ++i) {
    int* listed = &neighbours[static_cast<std::size_t>(i) * k];
    tree->annkSearch(data[i], k + 1, index.data(), squared.data(), 0.0);
    // The point itself is among the k + 1 found (first, unless a duplicate
    // ties with it); the other k are its neighbours. ANN leaves a slot
    // unfilled (index -1) for a point whose squared distance overflows:
    // such a slot, and any one short, holds the point itself, which adds
    // nothing to the graph and only weighs the point twice.
    int stored = 0;
    for (int j = 0; j <= k && stored < k; ++j)
      if (index[j] != i && index[j] >= 0 && index[j] < n) listed[stored++] = index[j];
    for (; stored < k; ++stored) listed[stored] = i;
    Vector3d mean = points[i];
    for (int j = 0; j < k; ++j) mean += points[listed[j]];
    mean /= k + 1;
    Eigen::Matrix3d covariance = (points[i] - mean) * (points[i] - mean).transpose();
    for (int j = 0; j < k; ++j) {
      const Vector3d d = points[listed[j]] - mean;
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
  if (n == 0 || k < 0 || normals.size() != n || neighbours.size() < n * k) return;
  // Only an index of a point makes an edge, whatever the list holds.
  auto edge = [&](std::size_t i, int j) {
    const int other = neighbours[i * k + j];
    return other >= 0 && static_cast<std::size_t>(other) < n ? other : -1;
  };
  // Symmetric adjacency in compressed rows: i -> j for each listed neighbour and j -> i.
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j)
      if (const int other = edge(i, j); other >= 0) {
        ++start[i + 1];
        ++start[other + 1];
      }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<int> adjacent(start[n]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j)
      if (const int other = edge(i, j); other >= 0) {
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
