/*
 * Checks and opens the program's files. The conflict checks identify each path once, by device and
 * inode when stat finds it and otherwise by its path with symbolic links resolved, then compare
 * outputs with inputs and with earlier outputs, or files with scratch files. Scratch files are
 * unlinked and then created exclusively. InputFile and OutputFile open a descriptor non-blocking
 * (InputFile refusing anything but a regular file), make it blocking again and hand it to a
 * DescriptorBuffer, which owns it and moves 64 KB at a time with read and write. An output opened
 * with openKeeping is then either truncated before writing or abandoned, which removes it if
 * openKeeping created it.
 */
#include "solvers/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace icp {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBufferSize = 1 << 16;

// `path` made absolute with every symbolic link resolved, including links
// whose target does not exist yet (which weakly_canonical leaves alone).
std::string resolvedPath(const std::string& path) {
  // weakly_canonical resolves links in the existing part; a final dangling link is read and its
  // target joined to the link's directory, repeating up to 40 hops so a cycle ends. For out.txt
  // linking to data/new.txt (missing) in /w, the result is /w/data/new.txt.
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  for (int hops = 0; hops < 40; ++hops) {
    const fs::path canonical = fs::weakly_canonical(p, ec);
    if (!ec) p = canonical;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p.lexically_normal().string();
}

struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string resolved;  // for a file that does not exist
};

FileIdentity identify(const std::string& path) {
  FileIdentity id;
  struct stat st;
  // stat follows links, so a link and its target share an identity, as do hard links.
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
  } else {
    id.resolved = resolvedPath(path);
  }
  return id;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.exists != b.exists) return false;
  if (a.exists) return a.device == b.device && a.inode == b.inode;
  return a.resolved == b.resolved;
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// The descriptor blocks again after an open that must not have blocked.
void clearNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

std::string sameFileConflict(const std::vector<NamedFile>& inputs,
                             const std::vector<NamedFile>& outputs) {
  std::vector<FileIdentity> in, out;
  for (const NamedFile& f : inputs) in.push_back(identify(f.path));
  for (const NamedFile& f : outputs) out.push_back(identify(f.path));
  // Each output is compared with all inputs, then only with earlier outputs, so each pair is
  // tested once and the first conflict in output order is returned.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = 0; j < inputs.size(); ++j)
      if (sameFile(out[i], in[j]))
        return outputs[i].name + " and " + inputs[j].name + " are the same file";
    for (std::size_t j = 0; j < i; ++j)
      if (sameFile(out[i], out[j]))
        return outputs[i].name + " and " + outputs[j].name + " are the same file";
  }
  return "";
}

std::string scratchConflict(const std::vector<NamedFile>& files,
                            const std::vector<NamedFile>& scratch) {
  std::vector<FileIdentity> ids;
  for (const NamedFile& f : scratch) ids.push_back(identify(f.path));
  for (const NamedFile& f : files) {
    const FileIdentity id = identify(f.path);
    for (std::size_t j = 0; j < scratch.size(); ++j)
      if (sameFile(id, ids[j])) return f.name + " and " + scratch[j].name + " are the same file";
  }
  return "";
}

std::string linkedOutput(const std::vector<NamedFile>& outputs) {
  for (const NamedFile& f : outputs) {
    struct stat st;
    // lstat sees the link itself; a missing path is not reported.
    if (::lstat(f.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return "Cannot write " + f.path + ": it is a symbolic link!";
  }
  return "";
}

bool removeScratchFile(const char* path) {
  // unlink removes a link or FIFO itself; when it fails otherwise, lstat decides, so a directory
  // at the name gives false.
  if (::unlink(path) == 0 || errno == ENOENT) return true;
  struct stat st;
  return ::lstat(path, &st) != 0 && errno == ENOENT;
}

int createFreshDescriptor(const char* path) {
  if (!removeScratchFile(path)) return -1;
  // O_EXCL fails if anything, a link included, appeared at the name since the unlink; mode 0666 is
  // reduced by the umask.
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

std::FILE* createFreshFile(const char* path) {
  const int fd = createFreshDescriptor(path);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "w");
  if (!file) {
    // close may change errno, so fdopen's error is restored for the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

void DescriptorBuffer::attach(int fd, bool writing) {
  close();
  fd_ = fd;
  writing_ = writing;
  buffer_.resize(kBufferSize);
  if (writing)
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  else
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

bool DescriptorBuffer::close() {
  if (fd_ < 0) return true;
  // The descriptor is closed even when the flush failed; both results combine.
  bool ok = !writing_ || writeBuffered();
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  setp(nullptr, nullptr);
  setg(nullptr, nullptr, nullptr);
  return ok;
}

DescriptorBuffer::int_type DescriptorBuffer::underflow() {
  if (fd_ < 0 || writing_) return traits_type::eof();
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t got;
  do got = ::read(fd_, buffer_.data(), buffer_.size());
  while (got < 0 && errno == EINTR);
  if (got <= 0) return traits_type::eof();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
  return traits_type::to_int_type(*gptr());
}

// Inputs are regular files, so a reader may go back (to report where
// reading stopped); outputs are never repositioned.
DescriptorBuffer::pos_type DescriptorBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                     std::ios_base::openmode) {
  if (fd_ < 0 || writing_) return pos_type(off_type(-1));
  // For cur, the kernel offset is ahead of the reader by the unread buffered bytes: after reading
  // 65536 bytes and consuming 100, lseek reports 65536, buffered is 65436, and the position is
  // 100.
  const off_t buffered = egptr() - gptr();
  off_t target = 0;
  int whence = SEEK_SET;
  if (dir == std::ios_base::cur) {
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (here < 0) return pos_type(off_type(-1));
    target = here - buffered + off;
  } else if (dir == std::ios_base::end) {
    target = off;
    whence = SEEK_END;
  } else {
    target = off;
  }
  const off_t at = ::lseek(fd_, target, whence);
  if (at < 0) return pos_type(off_type(-1));
  // The buffer is emptied after any successful seek, so the next read refills from the new offset.
  setg(buffer_.data(), buffer_.data(), buffer_.data());
  return pos_type(off_type(at));
}

DescriptorBuffer::pos_type DescriptorBuffer::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  // The put area is full here: it is written out first, then c goes at its start; a failed write
  // returns eof.
  if (fd_ < 0 || !writing_ || !writeBuffered()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int DescriptorBuffer::sync() { return !writing_ || writeBuffered() ? 0 : -1; }

bool DescriptorBuffer::writeBuffered() {
  const char* p = pbase();
  while (p < pptr()) {
    const ssize_t put = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      setp(buffer_.data(), buffer_.data() + buffer_.size());  // drop what cannot be written
      return false;
    }
    p += put;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

void InputFile::open(const std::string& path) {
  refusal_.clear();
  // O_NONBLOCK keeps a FIFO without a writer from holding up the open; an open failure leaves
  // refusal_ empty.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    setstate(std::ios::failbit);
    return;
  }
  struct stat st;
  // fstat on the descriptor checks the object actually opened, not whatever the path names later.
  const bool examined = ::fstat(fd, &st) == 0;
  if (!examined || !S_ISREG(st.st_mode)) {
    if (examined) refusal_ = path + ": not a regular file (" + fileKind(st.st_mode) + ")";
    ::close(fd);
    setstate(std::ios::failbit);
    return;
  }
  clearNonBlocking(fd);
  buffer_.attach(fd, false);
}

// O_NOFOLLOW fails the open when the name is a symbolic link; O_NONBLOCK fails a FIFO without a
// reader instead of waiting.
constexpr int kOutputFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

void OutputFile::attach(int fd) {
  if (fd < 0) {
    setstate(std::ios::failbit);
    return;
  }
  clearNonBlocking(fd);
  buffer_.attach(fd, true);
  // clear() drops a failbit left by an earlier failed open.
  clear();
}

void OutputFile::open(const std::string& path) {
  created_.clear();
  attach(::open(path.c_str(), kOutputFlags | O_CREAT | O_TRUNC, 0666));
}

void OutputFile::openKeeping(const std::string& path) {
  created_.clear();
  int fd = -1;
  // Exclusive creation tells a file this open made from one that stood
  // there; the name may change hands in between, so try a few times.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    // EEXIST means a file stood there, so it is opened without O_CREAT; if that finds nothing
    // (ENOENT) the file vanished in between and creation is tried again. After three rounds fd
    // stays -1 and failbit is set.
    fd = ::open(path.c_str(), kOutputFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      created_ = path;
      break;
    }
    if (errno != EEXIST) break;
    fd = ::open(path.c_str(), kOutputFlags);
    if (fd < 0 && errno != ENOENT) break;
  }
  attach(fd);
}

void OutputFile::truncate() {
  if (!buffer_.isOpen()) return setstate(std::ios::failbit);
  const int fd = buffer_.descriptor();
  struct stat st;
  // Only regular files are truncated.
  if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0))
    setstate(std::ios::failbit);
}

void OutputFile::abandon() {
  buffer_.close();
  // Only a file openKeeping created is removed, by name.
  if (!created_.empty()) ::unlink(created_.c_str());
  created_.clear();
}

void OutputFile::close() {
  if (!buffer_.isOpen() || !buffer_.close()) setstate(std::ios::failbit);
}

}  // namespace icp
