// The file streams over descriptors: what they write reads back the same
// across many buffer refills, and the opens that must fail do so at once.
#include "solvers/safe_files.h"

#include <sys/stat.h>

#include "test_support.h"

namespace icp {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(SafeFiles, WrittenNumbersReadBackAcrossManyBuffers) {
  TempDir dir;
  const fs::path path = dir.path() / "numbers.txt";
  std::ostringstream expected;
  {
    OutputFile out(path.string());
    ASSERT_TRUE(out.is_open());
    for (int i = 0; i < 40000; ++i) {  // some 400 KB: several refills of the buffer
      out << i * 0.37 << '\t' << -i << '\n';
      expected << i * 0.37 << '\t' << -i << '\n';
    }
    out.close();
    EXPECT_TRUE(out);
  }
  EXPECT_EQ(readFile(path), expected.str());
  // Read back as a string stream reads the same text.
  InputFile in(path.string());
  ASSERT_TRUE(in);
  std::istringstream reference(expected.str());
  double x = 0, y = 0;
  int i = 0;
  for (; in >> x; ++i) {
    ASSERT_TRUE(reference >> y);
    ASSERT_EQ(x, y) << i;
  }
  EXPECT_FALSE(reference >> y);
  EXPECT_EQ(i, 80000);
}

TEST(SafeFiles, OpensThatMustFailDoSoAtOnce) {
  TempDir dir;
  writeFile(dir.path() / "victim.txt", "kept\n");
  fs::create_symlink("victim.txt", dir.path() / "link.txt");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0644), 0);

  EXPECT_FALSE(OutputFile((dir.path() / "link.txt").string()));  // O_NOFOLLOW
  EXPECT_FALSE(OutputFile((dir.path() / "fifo").string()));      // nobody reads it
  EXPECT_EQ(readFile(dir.path() / "victim.txt"), "kept\n");

  const InputFile fifo((dir.path() / "fifo").string());
  EXPECT_FALSE(fifo);
  EXPECT_EQ(fifo.refusal(), (dir.path() / "fifo").string() + ": not a regular file (a FIFO)");
  const InputFile missing((dir.path() / "missing").string());
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.refusal(), "");
  EXPECT_TRUE(InputFile((dir.path() / "link.txt").string()));  // inputs may be links

  // A scratch file replaces the link instead of writing through it.
  std::FILE* scratch = createFreshFile((dir.path() / "link.txt").c_str());
  ASSERT_NE(scratch, nullptr);
  std::fputs("fresh\n", scratch);
  EXPECT_EQ(std::fclose(scratch), 0);
  EXPECT_EQ(readFile(dir.path() / "victim.txt"), "kept\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "link.txt")));
  EXPECT_EQ(readFile(dir.path() / "link.txt"), "fresh\n");
}

}  // namespace
}  // namespace icp
