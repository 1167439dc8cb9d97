// The point-cloud reader: round trips through every PLY, PCD and text
// variant written here independently, a table of malformed files and what
// each refusal says, NaN points, mesh faces, and the text rules kept.
#include "program/cloud_reader.h"

#include <lzf.h>

#include <cstring>
#include <sstream>

#include "program/io.h"
#include "test_support.h"

namespace icp {
namespace {

using test::TempDir;
using test::writeFile;

// --------------------------------------------------------------- writers

struct Points {
  // p holds positions and n normals, index by index. n stays empty for a cloud without normals,
  // and every writer checks c.n.empty() to decide whether to write normal columns. Otherwise n[i]
  // is read alongside p[i], so n must be as long as p.
  std::vector<Vector3d> p, n;
};

// Coordinates on a 1/64 grid, so float and double and text all hold them exactly.
Points sampleCloud(int count, bool normals) {
  // The seed is fixed, so two calls with the same count and flag give identical points. The
  // round-trip test relies on this and regenerates its expected points. With normals, each point
  // takes three more draws, so its positions differ from those of the cloud without normals.
  std::mt19937 rng(5);
  // Positions are k/64 for k in [-6400, 6400], so they lie within ±100 and need at most 13
  // mantissa bits. For example, 3205/64 = 50.078125 is exact in float, in double and in printed
  // text. Normals are k/8192 and are exact in the same way.
  std::uniform_int_distribution<int> grid(-6400, 6400);
  Points c;
  for (int i = 0; i < count; ++i) {
    c.p.emplace_back(grid(rng) / 64.0, grid(rng) / 64.0, grid(rng) / 64.0);
    if (normals) c.n.emplace_back(grid(rng) / 8192.0, grid(rng) / 8192.0, grid(rng) / 8192.0);
  }
  return c;
}

// Copies v's bytes in host order and reverses them when big is set. On a little-endian host, big
// therefore gives big-endian and false gives little-endian.
template <typename T>
void put(std::string& out, T v, bool big) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  if (big) std::reverse(bytes, bytes + sizeof(T));
  out.append(bytes, sizeof(T));
}

// Seventeen significant digits print any double so that it reads back to the same value. The grid
// values print short anyway, so 0.5 is written as "0.5".
std::string number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

std::string textFile(const Points& c) {
  // The file opens with an empty line. Rows use two spaces and then a tab between coordinates, and
  // each row with i % 7 == 3 ends in CR LF plus an extra empty line, so the reader must accept
  // both separators and skip empty lines.
  std::string s = "\n";
  for (std::size_t i = 0; i < c.p.size(); ++i) {
    s += number(c.p[i].x()) + "  " + number(c.p[i].y()) + "\t" + number(c.p[i].z());
    if (!c.n.empty())
      s += " " + number(c.n[i].x()) + " " + number(c.n[i].y()) + " " + number(c.n[i].z());
    s += i % 7 == 3 ? "\r\n\n" : "\n";
  }
  return s;
}

// A PLY file with an element before the vertices, properties around x y z
// (one a list when `vertexList`), and a face element of one quad after.
std::string plyFile(const Points& c, const std::string& format, const std::string& type,
                    bool vertexList) {
  // binary_little_endian leaves both flags false, which selects the little-endian put path.
  const bool ascii = format == "ascii", big = format == "binary_big_endian";
  std::string s = "ply\nformat " + format + " 1.0\ncomment made by the test\n";
  // A camera element with one record of float and uchar comes first (5 bytes in binary), so the
  // reader has to skip it to reach the vertices.
  s += "element camera 1\nproperty float view\nproperty uchar id\n";
  s += "element vertex " + std::to_string(c.p.size()) + "\n";
  // red comes before x, so the coordinates do not start at the first byte of a vertex record.
  s += "property uchar red\nproperty " + type + " x\nproperty " + type + " y\nproperty " + type +
       " z\n";
  // The list has a uchar count and short items. Because its length changes from vertex to vertex,
  // binary records have no fixed size.
  if (vertexList) s += "property list uchar short tags\n";
  s += "property int index\n";
  if (!c.n.empty()) s += "property " + type + " nx\nproperty " + type + " ny\nproperty " + type + " nz\n";
  // One face holds a quad whose list is followed by a uchar flags property. Its indices 0 to 3 are
  // within range for every cloud of four or more vertices.
  s += "element face 1\nproperty list uchar int vertex_indices\nproperty uchar flags\nend_header\n";
  // Writes one coordinate as text with a trailing space, or as float or double bytes according to
  // `type`.
  const auto value = [&](double v) {
    if (ascii) s += number(v) + " ";
    else if (type == "float") put<float>(s, static_cast<float>(v), big);
    else put<double>(s, v, big);
  };
  // The camera's single record is view 1.5 and id 7.
  if (ascii) s += "1.5 7\n";
  else put<float>(s, 1.5f, big), put<std::uint8_t>(s, 7, big);
  for (std::size_t i = 0; i < c.p.size(); ++i) {
    if (ascii) s += "200 ";
    else put<std::uint8_t>(s, 200, big);
    for (int k = 0; k < 3; ++k) value(c.p[i][k]);
    if (vertexList) {
      // Vertex i carries i % 3 tags, each -9. Vertices 0, 1 and 2 therefore add 1, 3 and 5 bytes
      // in binary (the count byte plus 2 per short).
      const int tags = static_cast<int>(i % 3);
      if (ascii) s += std::to_string(tags) + " ";
      else put<std::uint8_t>(s, static_cast<std::uint8_t>(tags), big);
      for (int t = 0; t < tags; ++t) {
        if (ascii) s += "-9 ";
        else put<std::int16_t>(s, -9, big);
      }
    }
    // The index property holds the vertex number as int32, between the coordinates and the
    // normals.
    if (ascii) s += std::to_string(i) + " ";
    else put<std::int32_t>(s, static_cast<std::int32_t>(i), big);
    if (!c.n.empty())
      for (int k = 0; k < 3; ++k) value(c.n[i][k]);
    if (ascii) s += "\n";
  }
  // The face record is a count of 4, the indices 0 1 2 3 and the flags value 9.
  if (ascii) s += "4 0 1 2 3 9\n";
  else {
    put<std::uint8_t>(s, 4, big);
    for (int v : {0, 1, 2, 3}) put<std::int32_t>(s, v, big);
    put<std::uint8_t>(s, 9, big);
  }
  return s;
}

// A PCD file with fields before, between and after the ones read, one of
// them of COUNT 3 and one of type U 1.
std::string pcdFile(const Points& c, const std::string& data, bool doubles) {
  struct Field { std::string name; int size; char type; int count; };
  // rgb comes first, so x starts at byte 4 of each record rather than at byte 0.
  std::vector<Field> fields = {{"rgb", 4, 'F', 1}};
  // Coordinate and normal fields are 8 bytes when doubles is set and 4 otherwise, all of type F.
  const int s = doubles ? 8 : 4;
  for (const char* n : {"x", "y", "z"}) fields.push_back({n, s, 'F', 1});
  // hist has COUNT 3 of 2-byte signed values, written as -3, -2, -1 for every point. Each point's
  // hist therefore spans 6 bytes.
  fields.push_back({"hist", 2, 'I', 3});
  if (!c.n.empty())
    for (const char* n : {"normal_x", "normal_y", "normal_z"}) fields.push_back({n, s, 'F', 1});
  // ring is a 1-byte unsigned field holding i % 16.
  fields.push_back({"ring", 1, 'U', 1});
  std::string h = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS";
  for (const Field& f : fields) h += " " + f.name;
  h += "\nSIZE";
  for (const Field& f : fields) h += " " + std::to_string(f.size);
  h += "\nTYPE";
  for (const Field& f : fields) h += std::string(" ") + f.type;
  h += "\nCOUNT";
  for (const Field& f : fields) h += " " + std::to_string(f.count);
  // WIDTH equals the point count with HEIGHT 1, and POINTS repeats the count, so both ways of
  // giving the size agree.
  h += "\nWIDTH " + std::to_string(c.p.size()) + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " +
       std::to_string(c.p.size()) + "\nDATA " + data + "\n";
  // One column of bytes per field; records interleave them, the compressed form does not.
  std::vector<std::string> columns(fields.size());
  std::string ascii;
  for (std::size_t i = 0; i < c.p.size(); ++i) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const std::string& name = fields[f].name;
      for (int j = 0; j < fields[f].count; ++j) {
        double v = 0;
        // A one-letter name is x, y or z, and name[0] - 'x' gives 0, 1 or 2. For a normal_ field,
        // name[7] is the letter after the prefix. The remaining case, rgb, gets 0.25.
        if (name.size() == 1) v = c.p[i][name[0] - 'x'];
        else if (name.rfind("normal_", 0) == 0) v = c.n[i][name[7] - 'x'];
        else if (name == "hist") v = -3 + j;
        else if (name == "ring") v = static_cast<double>(i % 16);
        else v = 0.25;
        // Every value is followed by a space, except the last value of the last field, which ends
        // the row.
        ascii += number(v) + (f + 1 == fields.size() && j + 1 == fields[f].count ? "\n" : " ");
        // Each value's bytes are appended to its own field's column, always little-endian.
        if (fields[f].type == 'F' && fields[f].size == 8) put<double>(columns[f], v, false);
        else if (fields[f].type == 'F') put<float>(columns[f], static_cast<float>(v), false);
        else if (fields[f].type == 'I') put<std::int16_t>(columns[f], static_cast<std::int16_t>(v), false);
        else put<std::uint8_t>(columns[f], static_cast<std::uint8_t>(v), false);
      }
    }
  }
  if (data == "ascii") return h + ascii;
  // Records take each field's slice of width size × count in field order. For example, point i's
  // hist bytes are columns[hist].substr(6 i, 6).
  if (data == "binary") {
    std::string body;
    for (std::size_t i = 0; i < c.p.size(); ++i)
      for (std::size_t f = 0; f < fields.size(); ++f) {
        const std::size_t w = fields[f].size * fields[f].count;
        body += columns[f].substr(i * w, w);
      }
    return h + body;
  }
  // The compressed form stores the columns one after another, whole field by whole field, before
  // LZF compression.
  std::string plain;
  for (const std::string& col : columns) plain += col;
  // The output buffer is twice the input plus 64 bytes. lzf_compress returns 0 when its output
  // does not fit, which the next check would report.
  std::string packed(plain.size() * 2 + 64, '\0');
  const unsigned n = lzf_compress(plain.data(), plain.size(), packed.data(), packed.size());
  EXPECT_GT(n, 0u);
  std::string body;
  // The body is the compressed size and then the uncompressed size, both uint32 little-endian,
  // followed by the compressed bytes.
  put<std::uint32_t>(body, n, false);
  put<std::uint32_t>(body, static_cast<std::uint32_t>(plain.size()), false);
  return h + body + packed.substr(0, n);
}

// Reads path with NaN dropping and faces off by default. readCloud's status goes out through
// `status` and the cloud is returned.
Cloud read(const std::string& path, CloudStatus& status, bool dropNaN = false, bool faces = false) {
  CloudReadOptions options;
  options.dropNaN = dropNaN;
  options.faces = faces;
  Cloud cloud;
  status = readCloud(path, options, cloud);
  return cloud;
}

// ------------------------------------------------------------ round trips

TEST(CloudReader, EveryFormatReadsBackTheWrittenPoints) {
  TempDir dir;
  struct Case { std::string name, content; CloudFormat format; };
  std::vector<Case> cases;
  // Each normals flag adds 1 text case, 12 PLY cases (3 formats × 2 types × 2 list settings) and 6
  // PCD cases, so there are 38 cases in all.
  for (bool normals : {false, true}) {
    const Points c = sampleCloud(300, normals);
    const std::string tag = normals ? "+normals" : "";
    cases.push_back({"text" + tag, textFile(c), CloudFormat::Text});
    for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"})
      for (const char* type : {"float", "double"})
        for (bool list : {false, true}) {
          const CloudFormat f = std::string(format) == "ascii" ? CloudFormat::PlyAscii
                                : std::string(format) == "binary_big_endian" ? CloudFormat::PlyBinaryBig
                                                                              : CloudFormat::PlyBinaryLittle;
          cases.push_back({std::string("ply ") + format + " " + type + (list ? " list" : "") + tag,
                           plyFile(c, format, type, list), f});
        }
    for (const char* data : {"ascii", "binary", "binary_compressed"})
      for (bool doubles : {false, true}) {
        const CloudFormat f = std::string(data) == "ascii" ? CloudFormat::PcdAscii
                              : std::string(data) == "binary" ? CloudFormat::PcdBinary
                                                              : CloudFormat::PcdCompressed;
        cases.push_back({std::string("pcd ") + data + (doubles ? " double" : "") + tag,
                         pcdFile(c, data, doubles), f});
      }
  }
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Whether a case has normals is taken back from the "+normals" tag in its name.
    const bool normals = k.name.find("+normals") != std::string::npos;
    const Points expected = sampleCloud(300, normals);
    // Named without a telling extension: the content decides.
    const auto path = (dir.path() / ("cloud" + std::to_string(index++) + ".dat")).string();
    writeFile(path, k.content);
    CloudStatus status;
    const Cloud cloud = read(path, status);
    ASSERT_TRUE(status) << status.message;
    EXPECT_EQ(cloud.format, k.format);
    ASSERT_EQ(cloud.points.size(), expected.p.size());
    ASSERT_EQ(cloud.normals.size(), expected.n.size());
    for (std::size_t i = 0; i < expected.p.size(); ++i) {
      // Exact equality holds because every sampled value is representable in float, double and
      // 17-digit text.
      ASSERT_EQ(cloud.points[i], expected.p[i]) << "point " << i;
      if (normals) {
        ASSERT_EQ(cloud.normals[i], expected.n[i]) << "normal " << i;
      }
    }
    EXPECT_EQ(cloud.droppedNaN, 0u);
  }
}

// Larger than the reader's buffer, so records straddle refills.
TEST(CloudReader, LargeBinaryFilesStreamAcrossBuffers) {
  TempDir dir;
  // There are 70000 points with normals. For example, a big-endian double PLY vertex is 1 + 24 + 4
  // + 24 = 53 bytes, so about 3.7 MB in all.
  const Points c = sampleCloud(70000, true);
  for (const auto& [name, content] :
       {std::pair<std::string, std::string>{"a.ply", plyFile(c, "binary_big_endian", "double", false)},
        {"b.pcd", pcdFile(c, "binary", true)},
        {"c.xyz", textFile(c)}}) {
    SCOPED_TRACE(name);
    // 2u << 20 is 2,097,152 bytes. The check fails if a writer ever produces less than that.
    ASSERT_GT(content.size(), 2u << 20);
    writeFile(dir.path() / name, content);
    CloudStatus status;
    const Cloud cloud = read((dir.path() / name).string(), status);
    ASSERT_TRUE(status) << status.message;
    ASSERT_EQ(cloud.points.size(), c.p.size());
    // The last point and a middle normal show that records read after many refills are still
    // aligned.
    EXPECT_EQ(cloud.points.back(), c.p.back());
    EXPECT_EQ(cloud.normals[40000], c.n[40000]);
  }
}

// --------------------------------------------------------------- refusals

std::string binaryPly(const std::string& header, const std::vector<float>& values) {
  // Little-endian header plus raw float values. Callers append any further bytes, such as face
  // lists, after it.
  std::string s = "ply\nformat binary_little_endian 1.0\n" + header + "end_header\n";
  for (float v : values) put<float>(s, v, false);
  return s;
}

// The caller's lines go between VERSION and the DATA line, which always ends the header.
std::string pcdHeader(const std::string& fieldsAndMore, const std::string& data) {
  return "VERSION .7\n" + fieldsAndMore + "DATA " + data + "\n";
}
// Three 4-byte float fields, so each binary point is 12 bytes.
const std::string kXyz = "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n";

TEST(CloudReader, MalformedFilesAreRefusedWithPlaceAndReason) {
  const std::string vertex3 = "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The block declares 500 compressed bytes, but only the 3 bytes "abc" follow. The uncompressed
  // size of 24 matches 2 points of 12 bytes.
  std::string compressedTooLong = pcdHeader(kXyz + "POINTS 2\n", "binary_compressed");
  put<std::uint32_t>(compressedTooLong, 500, false);
  put<std::uint32_t>(compressedTooLong, 24, false);
  compressedTooLong += "abc";
  // Here the 3 compressed bytes are present, but they claim to expand to 1000 bytes where 2 × 12 =
  // 24 are needed.
  std::string compressedWrongSize = pcdHeader(kXyz + "POINTS 2\n", "binary_compressed");
  put<std::uint32_t>(compressedWrongSize, 3, false);
  put<std::uint32_t>(compressedWrongSize, 1000, false);
  compressedWrongSize += "abc";
  // Sizes 4 and 24 are consistent, so only the four bytes themselves can make the block
  // unreadable.
  std::string compressedCorrupt = pcdHeader(kXyz + "POINTS 2\n", "binary_compressed");
  put<std::uint32_t>(compressedCorrupt, 4, false);
  put<std::uint32_t>(compressedCorrupt, 24, false);
  compressedCorrupt += std::string("\xff\xff\xff\xff", 4);

  struct Case {
    const char* name;
    std::string content;
    // kind defaults to Malformed. Only the NaN cases expect NaNPoint.
    std::vector<std::string> said;  // each appears in the message
    CloudStatus::Kind kind = CloudStatus::Malformed;
  };
  // Worked counts: for "ply truncated vertices", 5 floats are 20 bytes where 2 × 12 are needed.
  // For "ply ascii count beyond the text", the count 2 is replaced by 9, and the 12 characters
  // after the header hold at most 2 items of 6. For "row wider", 3 + 100000 = 100003 values.
  const Case cases[] = {
      // PLY
      {"ply truncated in a face list",
       binaryPly("element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                 "element face 1\nproperty list uchar int vertex_indices\n",
                 {0, 0, 0, 1, 0, 0, 0, 1, 0}) + "\x03" + std::string(6, '\0'),
       {"element face, item 0 of 1", "truncated"}},
      {"ply truncated vertices", binaryPly(vertex3, {1, 2, 3, 4, 5}),
       {"element vertex", "2 declared, more than the 20 bytes", "12 bytes each"}},
      {"ply count beyond any memory",
       binaryPly("element vertex 1000000000000000000\nproperty float x\nproperty float y\nproperty float z\n",
                 {1, 2, 3}),
       {"element vertex", "1000000000000000000 declared, more than the 12 bytes"}},
      {"ply ascii count beyond the text",
       "ply\nformat ascii 1.0\n" + vertex3.substr(0, 15) + "9\n" + vertex3.substr(17) +
           "end_header\n1 2 3\n4 5 6\n",
       {"element vertex", "9 declared, more than the 12 bytes", "6 characters each"}},
      {"ply no end_header", "ply\nformat ascii 1.0\n" + vertex3, {"header line 6", "without end_header"}},
      {"ply unknown format", "ply\nformat binary_middle_endian 1.0\nend_header\n",
       {"header line 2", "unknown format 'binary_middle_endian'"}},
      {"ply no format", "ply\n" + vertex3 + "end_header\n", {"no format line"}},
      {"ply unknown type",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty float128 x\nend_header\n1\n",
       {"header line 4", "unknown property type 'float128'"}},
      {"ply unknown keyword", "ply\nformat ascii 1.0\nelemnt vertex 1\nend_header\n",
       {"header line 3", "unknown keyword 'elemnt'"}},
      {"ply property first", "ply\nformat ascii 1.0\nproperty float x\nend_header\n",
       {"header line 3", "a property before any element"}},
      {"ply without z",
       binaryPly("element vertex 1\nproperty float x\nproperty float y\nproperty float w\n", {1, 2, 3}),
       {"element vertex", "no property z"}},
      {"ply without vertices", "ply\nformat ascii 1.0\nelement face 0\nend_header\n",
       {"no element vertex"}},
      {"ply ascii too few values", "ply\nformat ascii 1.0\n" + vertex3 + "end_header\n1 2 3\n4     5\n",
       {"line 9 (vertex 1)", "fewer values"}},
      {"ply ascii too many values", "ply\nformat ascii 1.0\n" + vertex3 + "end_header\n1 2 3 4\n4 5 6\n",
       {"line 8 (vertex 0)", "more values than the 3 properties of vertex"}},
      {"ply ascii not a number", "ply\nformat ascii 1.0\n" + vertex3 + "end_header\n1 2 3\n4 five 6\n",
       {"line 9 (vertex 1)", "\"five\" cannot be read as a number"}},
      {"ply ascii lines missing", "ply\nformat ascii 1.0\n" + vertex3 + "end_header\n1 2 3         \n",
       {"element vertex, item 1 of 2", "truncated"}},
      {"ply NaN", binaryPly(vertex3, {1, 2, 3, 4, nan, 6}), {"vertex 1", "y is NaN"},
       CloudStatus::NaNPoint},
      {"ply infinite", binaryPly(vertex3, {1, 2, 3, 4, 5, std::numeric_limits<float>::infinity()}),
       {"vertex 1", "z is infinite"}},
      {"ply face index out of range",
       binaryPly("element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                 "element face 1\nproperty list uchar int vertex_indices\n",
                 {0, 0, 0, 1, 0, 0, 0, 1, 0}) +
           std::string("\x03\x00\x00\x00\x00\x01\x00\x00\x00\x07\x00\x00\x00", 13),
       {"face 0", "vertex index 7 out of range (3 vertices)"}},
      {"ply faces of fewer than 3 vertices",
       "ply\nformat ascii 1.0\n" + vertex3 +
           "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
           "0 0 0\n1 0 0\n3 0 1 1\n2 0 1\n",
       {"face 1", "2 vertices (a face needs at least 3)"}},
      // PCD
      {"pcd count beyond the file", pcdHeader(kXyz + "POINTS 100000000000\n", "binary") + "0123456789ab",
       {"POINTS 100000000000 declared, more than the 12 bytes", "12 bytes each"}},
      {"pcd ascii count beyond the text", pcdHeader(kXyz + "POINTS 3\n", "ascii") + "1 2 3\n4 5 6\n",
       {"POINTS 3 declared, more than the 12 bytes"}},
      {"pcd compressed block beyond the file", compressedTooLong,
       {"compressed block", "500 bytes declared, more than the 3"}},
      {"pcd compressed block of the wrong size", compressedWrongSize,
       {"compressed block", "expands to 1000 bytes", "2 points of 12 bytes need 24"}},
      {"pcd corrupt LZF", compressedCorrupt, {"compressed block", "corrupt"}},
      {"pcd truncated binary",
       pcdHeader("FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nPOINTS 2\n", "binary") +
           std::string(20, '\0'),
       {"POINTS 2 declared, more than the 20 bytes"}},
      {"pcd unknown type", pcdHeader("FIELDS x y z\nSIZE 4 4 4\nTYPE F Q F\nPOINTS 1\n", "ascii") + "1 2 3\n",
       {"header line 4", "unknown TYPE 'Q' of field y"}},
      {"pcd float of 2 bytes", pcdHeader("FIELDS x y z\nSIZE 4 2 4\nTYPE F F F\nPOINTS 1\n", "ascii") + "1 2 3\n",
       {"field y: TYPE F with SIZE 2 is not a number type"}},
      {"pcd SIZE short", pcdHeader("FIELDS x y z\nSIZE 4 4\nTYPE F F F\nPOINTS 1\n", "ascii") + "1 2 3\n",
       {"header line 3", "SIZE lists 2 values for 3 fields"}},
      {"pcd unknown DATA", pcdHeader(kXyz + "POINTS 1\n", "binary_packed"),
       {"header line 7", "unknown DATA 'binary_packed'"}},
      {"pcd no DATA", "VERSION .7\n" + kXyz + "POINTS 1\n", {"header ends without a DATA line"}},
      {"pcd no points", pcdHeader(kXyz, "ascii") + "1 2 3\n", {"no POINTS, nor WIDTH and HEIGHT"}},
      {"pcd without z", pcdHeader("FIELDS x y q\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\n", "ascii") + "1 2 3\n",
       {"header", "no field z"}},
      {"pcd ascii too many values", pcdHeader(kXyz + "POINTS 2\n", "ascii") + "1 2 3\n4 5 6 7\n",
       {"line 9", "holds 4 values; the fields need 3"}},
      {"pcd row wider than any point",
       pcdHeader("FIELDS x y z d\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 100000\nPOINTS 0\n", "ascii"),
       {"header", "the fields declare 100003 values per point, more than the 100000"}},
      {"pcd ascii NaN", pcdHeader(kXyz + "POINTS 2\n", "ascii") + "1 2 3\nnan nan nan\n",
       {"line 9 (point 1)", "x is NaN"}, CloudStatus::NaNPoint},
      {"pcd ascii infinite", pcdHeader(kXyz + "POINTS 2\n", "ascii") + "1 2 3\n4 -inf 6\n",
       {"line 9 (point 1)", "y is infinite"}},
      // text
      {"text four columns", "1 2 3\n1 2 3 4\n", {"line 2 holds 4 numbers"}},
      {"text mixed", "1 2 3 0 0 1\n\n1 2 3\n", {"line 3 holds 3 numbers but line 1"}},
      {"text NaN is not a number", "1 2 3\nnan 2 3\n", {"line 2: \"nan\" cannot be read as a number"}},
      {"named .ply, not PLY", "PLY\nformat ascii 1.0\n", {"line 1: \"PLY\"", "does not start with the PLY line"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case goes to the same .ply name, so the content and not the extension decides the
    // format. The last case uses this to show that "PLY" in capitals is refused.
    const auto path = (dir.path() / "bad.ply").string();
    writeFile(path, c.content);
    CloudStatus status;
    // Faces are read, so face lists are checked for truncation, index range and size.
    read(path, status, false, true);
    EXPECT_EQ(status.kind, c.kind);
    // Every message starts with the path followed by ": ".
    EXPECT_EQ(status.message.rfind(path + ": ", 0), 0u) << status.message;
    for (const std::string& s : c.said) EXPECT_NE(status.message.find(s), std::string::npos) << status.message;
  }
}

TEST(CloudReader, FilesThatCannotBeOpenedSaySo) {
  TempDir dir;
  CloudStatus status;
  read((dir.path() / "none.ply").string(), status);
  EXPECT_EQ(status.kind, CloudStatus::CannotOpen);
  // A missing file gives the system's error text after the path. A directory gives a fixed
  // explanation instead.
  EXPECT_EQ(status.message, (dir.path() / "none.ply").string() + ": No such file or directory");
  read(dir.path().string(), status);
  EXPECT_EQ(status.kind, CloudStatus::CannotOpen);
  EXPECT_EQ(status.message, dir.path().string() + ": not a regular file (a directory)");
}

TEST(CloudReader, DropNaNSkipsAndCountsThePoints) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Five vertices with normals (6 floats each, 30 in all) and three faces.
  const std::string header =
      "element vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
      "property float nx\nproperty float ny\nproperty float nz\n"
      "element face 3\nproperty list uchar int vertex_indices\n";
  // Vertex 1 has NaN coordinates, vertex 4 a NaN normal.
  std::string ply = binaryPly(header, {0, 0, 0, 0, 0, 1, nan, nan, nan, 0, 0, 1, 1, 0, 0, 0, 0, 1,
                                       0, 1, 0, 0, 0, 1, 1, 1, 0, 0, nan, 1});
  // Each face is a uchar count of 3 followed by three int32 indices.
  for (const auto& face : {std::vector<int>{0, 2, 3}, {0, 1, 2}, {2, 3, 4}}) {
    put<std::uint8_t>(ply, 3, false);
    for (int v : face) put<std::int32_t>(ply, v, false);
  }
  writeFile(dir.path() / "mesh.ply", ply);
  CloudStatus status;
  read((dir.path() / "mesh.ply").string(), status, false, true);
  // Without dropNaN, the first NaN vertex stops the read with the NaNPoint kind.
  EXPECT_EQ(status.kind, CloudStatus::NaNPoint);
  EXPECT_NE(status.message.find("vertex 1: x is NaN"), std::string::npos) << status.message;

  // Faces using a skipped vertex go with it; (0 2 3) is renumbered.
  const Cloud cloud = read((dir.path() / "mesh.ply").string(), status, true, true);
  ASSERT_TRUE(status) << status.message;
  // Vertices 1 and 4 are dropped, and 0, 2, 3 become 0, 1, 2. Faces (0 1 2) and (2 3 4) use a
  // dropped vertex and are removed, and (0 2 3) becomes (0 1 2).
  EXPECT_EQ(cloud.droppedNaN, 2u);
  ASSERT_EQ(cloud.points.size(), 3u);
  EXPECT_EQ(cloud.points[1], Vector3d(1, 0, 0));
  EXPECT_EQ(cloud.points[2], Vector3d(0, 1, 0));
  ASSERT_EQ(cloud.triangles.size(), 1u);
  EXPECT_EQ(cloud.triangles[0], (std::array<int, 3>{0, 1, 2}));

  // WIDTH 2 × HEIGHT 2 gives 4 points without a POINTS line. Rows 2 and 4 contain NaN, so (4 5 6)
  // ends up as point 1.
  writeFile(dir.path() / "scan.pcd", pcdHeader(kXyz + "WIDTH 2\nHEIGHT 2\n", "ascii") +
                                         "1 2 3\nnan nan nan\n4 5 6\n7 nan 9\n");
  const Cloud pcd = read((dir.path() / "scan.pcd").string(), status, true);
  ASSERT_TRUE(status) << status.message;
  EXPECT_EQ(pcd.droppedNaN, 2u);
  ASSERT_EQ(pcd.points.size(), 2u);
  EXPECT_EQ(pcd.points[1], Vector3d(4, 5, 6));
}

TEST(CloudReader, MeshFacesBecomeTriangles) {
  TempDir dir;
  const Points c = sampleCloud(5, true);
  for (const char* format : {"ascii", "binary_big_endian"}) {
    SCOPED_TRACE(format);
    // A five-vertex mesh with tag lists, so the quad's indices 0 to 3 are in range.
    writeFile(dir.path() / "mesh.ply", plyFile(c, format, "float", true));
    CloudStatus status;
    Cloud cloud = read((dir.path() / "mesh.ply").string(), status, false, true);
    ASSERT_TRUE(status) << status.message;
    EXPECT_TRUE(cloud.hasFaces);
    // The quad 0 1 2 3 as a fan.
    ASSERT_EQ(cloud.triangles.size(), 2u);
    // The quad 0 1 2 3 splits into (0 1 2) and (0 2 3), both sharing vertex 0.
    EXPECT_EQ(cloud.triangles[0], (std::array<int, 3>{0, 1, 2}));
    EXPECT_EQ(cloud.triangles[1], (std::array<int, 3>{0, 2, 3}));
    // A default read has faces off: hasFaces still reports the face element, but no triangles are
    // built.
    cloud = read((dir.path() / "mesh.ply").string(), status);
    EXPECT_TRUE(cloud.hasFaces);
    EXPECT_TRUE(cloud.triangles.empty());
  }
}

// The program's moving clouds went through readMovingCloud: text read here
// must give the same points, and the same message where it is refused.
TEST(CloudReader, TextIsReadAsTheMovingCloudReaderReadsIt) {
  const char* lines[] = {
      "1 2 3",       "+1 -2 .5",    "1. 2.e1 3E-2", "1e-400 0 0",   "1e400 0 0",  "1e 2 3",
      "1ex 2 3",     "1e5x 2 3",    "+-1 2 3",      "1,5 2 3",      "0x1A 2 3",   "inf 0 0",
      "1 2 3 4 5 6", "1 2",         "1 2 3 # c",    "\t1\v2\f3\r",  "-.5 -0 00012", ". 1 2",
      "1..2 3 4",    "1e+5 1E+ 2",  "nan 1 2",      "1 2 3 4 5 6 7"};
  TempDir dir;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // The content is an empty line followed by the line twice, so two rows must agree and the
    // empty line must be skipped.
    const std::string text = std::string("\n") + line + "\n" + line + "\n";
    writeFile(dir.path() / "scan.xyz", text);
    std::istringstream in(text);
    PointMatrix before;
    std::string error;
    // readMovingCloud reads the same text from memory as the reference behaviour.
    const bool ok = readMovingCloud(in, before, error);
    CloudStatus status;
    const Cloud cloud = read((dir.path() / "scan.xyz").string(), status);
    // Both readers must either accept the text or refuse it.
    ASSERT_EQ(bool(status), ok) << status.message << " / " << error;
    if (!ok) {
      // A refusal gives the reference error text with only the path and ": " in front.
      EXPECT_EQ(status.message, (dir.path() / "scan.xyz").string() + ": " + error);
      continue;
    }
    // Accepted text must give the same number of points, column for column, with identical values.
    ASSERT_EQ(static_cast<Eigen::Index>(cloud.points.size()), before.cols());
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
      EXPECT_EQ(cloud.points[i], Vector3d(before.col(i))) << "point " << i;
  }
}

}  // namespace
}  // namespace icp
