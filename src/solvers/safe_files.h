// Opening the program's files safely: inputs must be regular files, outputs
// are never written through a symbolic link nor onto an input or another
// output, and scratch files are created afresh.
#pragma once

#include <cstdio>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace icp {

// A file a run reads or writes, and how messages name it.
struct NamedFile {
  std::string name;  // "result.txt", "--pose out.txt"
  std::string path;
};

// "" when every output is a file other than every input and every other
// output; else "A and B are the same file". Files that exist are compared by
// device and inode (so hard and symbolic links count), the others by their
// path with the symbolic links in it resolved.
std::string sameFileConflict(const std::vector<NamedFile>& inputs,
                             const std::vector<NamedFile>& outputs);

// "" when no file of `files` is one of `scratch`; else "F and S are the
// same file", compared as above.
std::string scratchConflict(const std::vector<NamedFile>& files,
                            const std::vector<NamedFile>& scratch);

// "" when no output is a symbolic link; else "Cannot write PATH: it is a
// symbolic link!" for the first that is.
std::string linkedOutput(const std::vector<NamedFile>& outputs);

// Removes whatever stands at `path` (a file, a symbolic link, a FIFO), never
// what a link points to. True when nothing stands there afterwards.
bool removeScratchFile(const char* path);

// Creates `path` afresh for writing: whatever stands there is removed, then
// the file is created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW), so a link
// or FIFO planted at the name can neither redirect nor block the write.
// nullptr (errno set) when the name cannot be cleared or created.
std::FILE* createFreshFile(const char* path);
// The same as a file descriptor; -1 (errno set) on failure.
int createFreshDescriptor(const char* path);

// A stream buffer that owns a file descriptor, for reading or for writing.
class DescriptorBuffer : public std::streambuf {
 public:
  DescriptorBuffer() = default;
  ~DescriptorBuffer() override { close(); }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

  void attach(int fd, bool writing);
  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // Writes what is buffered and closes; false if either failed.
  bool close();

 protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  int sync() override;

 private:
  bool writeBuffered();

  int fd_ = -1;
  bool writing_ = false;
  std::vector<char> buffer_;
};

// An input opened only if it is a regular file: the open does not block (a
// FIFO cannot hang it) and the type is checked on the opened descriptor.
class InputFile : public std::istream {
 public:
  InputFile() : std::istream(nullptr) { rdbuf(&buffer_); }
  explicit InputFile(const std::string& path) : InputFile() { open(path); }
  void open(const std::string& path);
  // Why an input that could be opened was refused ("PATH: not a regular
  // file (a FIFO)"); empty when it opened, or when it could not be opened.
  const std::string& refusal() const { return refusal_; }

 private:
  DescriptorBuffer buffer_;
  std::string refusal_;
};

// An output created or truncated without following a symbolic link at its
// name (O_NOFOLLOW); a FIFO nobody reads fails to open instead of blocking.
// Used like std::ofstream: failbit when the open, a write or the close fails.
class OutputFile : public std::ostream {
 public:
  OutputFile() : std::ostream(nullptr) { rdbuf(&buffer_); }
  explicit OutputFile(const std::string& path) : OutputFile() { open(path); }
  void open(const std::string& path);
  // Opens as open() does but leaves what the file holds: a run opens every
  // output this way first, so one that cannot be opened costs no other its
  // contents. A file that was missing is created, and remembered.
  void openKeeping(const std::string& path);
  // Empties a file opened by openKeeping, as open() would have (a device or
  // FIFO is left as it is); failbit if that fails.
  void truncate();
  // Closes a file opened by openKeeping without writing, and removes it if
  // that open created it.
  void abandon();
  bool is_open() const { return buffer_.isOpen(); }
  void close();

 private:
  void attach(int fd);

  DescriptorBuffer buffer_;
  std::string created_;  // the path openKeeping created, else empty
};

}  // namespace icp
