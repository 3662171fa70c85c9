/*
 * Wraps fsync, syncfs and sync_file_range behind descriptor or path calls that close any
 * descriptor they open themselves and keep the failing step's errno. The require calls turn a
 * false result into a logged line and endProcess(1).
 */
#include "core/durable_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/log.h"
#include "core/paths.h"

namespace {

// close may overwrite errno, so the sync's errno is saved and restored; done passes through
// unchanged.
bool closedAfter(int fd, bool done) {
  const int error = errno;
  close(fd);
  errno = error;
  return done;
}

}  // namespace

void DurableFiles_startWriteBack(int fd) {
  // Whole file, without waiting: the pages already under write-back are left to run.
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool DurableFiles_syncFile(int fd) { return fsync(fd) == 0; }

bool DurableFiles_syncFileSystemOf(const char* folder) {
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  return closedAfter(fd, syncfs(fd) == 0);
}

bool DurableFiles_syncNameOf(const char* path) {
  // The path's own folders, resolved as the caller gave them.
  const size_t start = lastNameStart(path);
  // A name starting at 0 has no folder part, so the working folder is used; at 1 only the root can
  // precede it; otherwise the slash is cut, so "a/b" (name at 2) gives "a".
  const std::string folder = start == 0 ? "." : start == 1 ? "/" : std::string(path, start - 1);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  return closedAfter(fd, fsync(fd) == 0);
}

void DurableFiles_requireWrittenBelow(const char* tag, const char* folder, int heldFd) {
  if (heldFd >= 0 ? syncfs(heldFd) == 0 : DurableFiles_syncFileSystemOf(folder)) return;
  logFileError(tag, "sync", folder, errno);
  endProcess(1);
}

void DurableFiles_requireNamed(const char* tag, const char* path) {
  if (DurableFiles_syncNameOf(path)) return;
  logFileError(tag, "sync the folder of", path, errno);
  endProcess(1);
}
