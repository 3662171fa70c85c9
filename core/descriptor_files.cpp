#include "core/descriptor_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/durable_files.h"
#include "core/random_names.h"

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int SCRATCH_TRIES = 100;
constexpr size_t SCRATCH_RANDOM = 6;

// A folder descriptor in hand: the caller's (not closed here) or one opened on the way.
struct Held {
  int fd;
  bool owned;
};

void release(Held held) {
  if (held.owned) close(held.fd);
}

// The next component of *rest into name (empty and "." components skipped); false at the
// end of the path.
bool nextComponent(const char** rest, char (&name)[NAME_MAX + 1]) {
  const char* p = *rest;
  for (;;) {
    while (*p == '/') ++p;
    if (*p == '\0') {
      *rest = p;
      return false;
    }
    const char* end = strchrnul(p, '/');
    const size_t length = static_cast<size_t>(end - p);
    if (!(length == 1 && p[0] == '.')) {
      memcpy(name, p, length);
      name[length] = '\0';
      *rest = end;
      return true;
    }
    p = end;
  }
}

// Refuses an absolute path, a ".." component or a name too long, before anything is done.
bool validPath(const char* relPath) {
  if (relPath == nullptr || relPath[0] == '/') {
    errno = EINVAL;
    return false;
  }
  for (const char* p = relPath; *p != '\0';) {
    while (*p == '/') ++p;
    const char* end = strchrnul(p, '/');
    const size_t length = static_cast<size_t>(end - p);
    if (length == 2 && p[0] == '.' && p[1] == '.') {
      errno = EINVAL;
      return false;
    }
    if (length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    p = end;
  }
  return true;
}

// Opens name in fd as a folder; with create, makes it first when missing.
int stepInto(int fd, const char* name, bool create, mode_t mode, int* made) {
  int next = DescriptorFiles_openFolderAt(fd, name);
  if (next >= 0 || !create || errno != ENOENT) return next;
  bool created = false;
  next = DescriptorFiles_makeFolder(fd, name, mode, &created);
  if (next >= 0) {
    if (made != nullptr) ++*made;
    return next;
  }
  if (created || errno != EEXIST) return -1;
  // Another run made it meanwhile, or a link was planted: opened only when it is a
  // folder, never followed.
  return DescriptorFiles_openFolderAt(fd, name);
}

// Walks the folders of relPath from dirFd; with parentOnly the last component is left
// for the caller (*last points at it in relPath).
bool walkFolders(int dirFd, const char* relPath, bool create, mode_t mode, bool parentOnly,
                 Held* out, const char** last, int* made) {
  if (!validPath(relPath)) return false;
  Held current{dirFd, false};
  const char* rest = relPath;
  char name[NAME_MAX + 1];
  bool lastFound = false;
  while (nextComponent(&rest, name)) {
    if (parentOnly) {
      const char* peek = rest;
      char following[NAME_MAX + 1];
      if (!nextComponent(&peek, following)) {
        *last = rest - strlen(name);
        lastFound = true;
        break;
      }
    }
    const int next = stepInto(current.fd, name, create, mode, made);
    if (next < 0) {
      const int error = errno;
      release(current);
      errno = error;
      return false;
    }
    release(current);
    current = Held{next, true};
  }
  if (parentOnly && !lastFound) {
    release(current);
    errno = EINVAL;
    return false;
  }
  *out = current;
  return true;
}

bool openParentHeld(int dirFd, const char* relPath, Held* parent, const char** last) {
  return walkFolders(dirFd, relPath, false, 0, true, parent, last, nullptr);
}

// A component name as the last one of a path (no trailing '/').
bool lastName(const char* last, char (&name)[NAME_MAX + 1]) {
  const char* rest = last;
  return nextComponent(&rest, name);
}

int newDescriptor(Held held) {
  if (held.owned) return held.fd;
  return openat(held.fd, ".", FOLDER_FLAGS);
}

int closeKeepingErrno(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// Keeps fd when its kind passes (EINVAL otherwise), then lets it block as usual: it was
// opened without waiting, so a FIFO found there never held the run.
int keepIfKind(int fd, bool (*passes)(mode_t)) {
  struct stat st;
  if (fstat(fd, &st) != 0) return closeKeepingErrno(fd);
  if (!passes(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return closeKeepingErrno(fd);
  return fd;
}

// Only a regular file is read.
bool isRegular(mode_t mode) { return S_ISREG(mode); }
// Anything but a FIFO or socket is written as the system writes it (a device only root
// can have made there included).
bool isNoPipe(mode_t mode) { return !S_ISFIFO(mode) && !S_ISSOCK(mode); }

FILE* streamOf(int fd, const char* how) {
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, how);
  if (file == nullptr) closeKeepingErrno(fd);
  return file;
}

// A name no other user can take ahead: one taken would only cost a retry, but a
// guessable series could be taken whole.
bool scratchSuffix(char (&suffix)[8]) {
  suffix[0] = '.';
  if (randomNameLetters(suffix + 1, SCRATCH_RANDOM)) return true;
  suffix[0] = '\0';
  return false;
}

}  // namespace

int DescriptorFiles_openFolderAt(int dirFd, const char* name) {
  const int fd = openat(dirFd, name, FOLDER_FLAGS);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  // The kernel tells a link where a folder must be as ENOTDIR; it is told as a link.
  struct stat st;
  const bool link = fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  errno = link ? ELOOP : ENOTDIR;
  return -1;
}

int DescriptorFiles_openPathParent(const char* path, const char** last) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  size_t end = strlen(path);
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  const size_t length = end - start;
  if (length == 0 || (length == 2 && path[start] == '.' && path[start + 1] == '.') ||
      (length == 1 && path[start] == '.')) {
    errno = EINVAL;
    return -1;
  }
  *last = path + start;
  if (start == 0) return openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string folder(path, start);
  // The caller's own folders: resolved as the system does, links in them included.
  return openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int DescriptorFiles_openFolder(int dirFd, const char* relPath) {
  Held held;
  if (!walkFolders(dirFd, relPath, false, 0, false, &held, nullptr, nullptr)) return -1;
  return newDescriptor(held);
}

int DescriptorFiles_makeFolder(int dirFd, const char* name, mode_t mode, bool* created,
                               NewFolderMode how) {
  if (created != nullptr) *created = false;
  if (mkdirat(dirFd, name, mode) != 0) return -1;
  if (created != nullptr) *created = true;
  // Whatever stands at the name now may have been swapped in since mkdirat: only a folder
  // of this user's is taken, and its mode is set through the descriptor, never by name.
  const int fd = DescriptorFiles_openFolderAt(dirFd, name);
  if (fd < 0) return -1;
  if (how == NewFolderMode::SetExactly) {
    if (DescriptorFiles_setMode(fd, mode, geteuid()) != 0) return closeKeepingErrno(fd);
    return fd;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return closeKeepingErrno(fd);
  if (st.st_uid != geteuid()) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

int DescriptorFiles_makeFolders(int dirFd, const char* relPath, mode_t mode, int* made) {
  Held held;
  if (!walkFolders(dirFd, relPath, true, mode, false, &held, nullptr, made)) return -1;
  return newDescriptor(held);
}

int DescriptorFiles_openParent(int dirFd, const char* relPath, const char** last) {
  Held held;
  if (!openParentHeld(dirFd, relPath, &held, last)) return -1;
  return newDescriptor(held);
}

int DescriptorFiles_createFile(int dirFd, const char* relPath, FileCreation how, mode_t mode) {
  Held parent;
  const char* last;
  if (!openParentHeld(dirFd, relPath, &parent, &last)) return -1;
  char name[NAME_MAX + 1];
  lastName(last, name);
  int fd;
  if (how == FileCreation::Exclusive) {
    fd = openat(parent.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } else {
    // Non-blocking: a FIFO at the name is never waited on (nor written); the flag is
    // cleared again once the file is known not to be one.
    fd = openat(parent.fd, name,
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                mode);
    if (fd < 0 && errno == ENXIO) errno = EINVAL;
    if (fd >= 0) fd = keepIfKind(fd, isNoPipe);
  }
  const int error = errno;
  release(parent);
  errno = error;
  return fd;
}

FILE* DescriptorFiles_createStream(int dirFd, const char* relPath, FileCreation how,
                                   mode_t mode) {
  return streamOf(DescriptorFiles_createFile(dirFd, relPath, how, mode), "wb");
}

int DescriptorFiles_openRegular(int dirFd, const char* relPath) {
  Held parent;
  const char* last;
  if (!openParentHeld(dirFd, relPath, &parent, &last)) return -1;
  char name[NAME_MAX + 1];
  lastName(last, name);
  int fd = openat(parent.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) fd = keepIfKind(fd, isRegular);
  const int error = errno;
  release(parent);
  errno = error;
  return fd;
}

FILE* DescriptorFiles_openRegularStream(int dirFd, const char* relPath) {
  return streamOf(DescriptorFiles_openRegular(dirFd, relPath), "rb");
}

int DescriptorFiles_replace(int dirFd, const char* relPath, mode_t mode,
                            const std::function<bool(FILE* out)>& write, ReplaceFailure* failure) {
  ReplaceFailure local;
  ReplaceFailure* report = failure != nullptr ? failure : &local;
  *report = ReplaceFailure{};
  const auto fail = [report](ReplaceStep step, int error) {
    report->step = step;
    report->error = error != 0 ? error : EIO;
    errno = report->error;
    return -1;
  };
  Held parent;
  const char* last;
  if (!openParentHeld(dirFd, relPath, &parent, &last)) return fail(ReplaceStep::Create, errno);
  char name[NAME_MAX + 1];
  lastName(last, name);
  char scratch[NAME_MAX + 1];
  int fd = -1;
  if (strlen(name) + SCRATCH_RANDOM + 1 > NAME_MAX) {
    errno = ENAMETOOLONG;
  } else {
    for (int tries = 0; fd < 0 && tries < SCRATCH_TRIES; ++tries) {
      if (!scratchSuffix(report->suffix)) break;
      snprintf(scratch, sizeof scratch, "%s%s", name, report->suffix);
      fd = openat(parent.fd, scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    const int error = errno;
    release(parent);
    return fail(ReplaceStep::Create, error);
  }
  const auto discard = [&](ReplaceStep step, int error) {
    unlinkat(parent.fd, scratch, 0);
    release(parent);
    return fail(step, error);
  };
  FILE* out = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
  if (out == nullptr) {
    const int error = errno;
    close(fd);
    return discard(ReplaceStep::Create, error);
  }
  errno = 0;
  if (!write(out)) {
    const int error = errno;
    fclose(out);
    return discard(ReplaceStep::Write, error);
  }
  // A sync that fails is a write that did not reach the disk.
  if (fflush(out) != 0 || ferror(out) || !DurableFiles_syncFile(fileno(out))) {
    const int error = errno;
    fclose(out);
    return discard(ReplaceStep::Write, error);
  }
  if (fclose(out) != 0) return discard(ReplaceStep::Close, errno);
  if (renameat(parent.fd, scratch, parent.fd, name) != 0) return discard(ReplaceStep::Rename, errno);
  // Until the folder is synced the old contents may come back after a power loss.
  const bool named = DurableFiles_syncFile(parent.fd);
  const int error = errno;
  release(parent);
  return named ? 0 : fail(ReplaceStep::Rename, error);
}

int DescriptorFiles_openProgram(int dirFd, const char* relPath) {
  Held parent;
  const char* last;
  if (!openParentHeld(dirFd, relPath, &parent, &last)) return -1;
  char name[NAME_MAX + 1];
  lastName(last, name);
  int fd = openat(parent.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int error = errno;
  release(parent);
  struct stat st;
  if (fd >= 0) {
    error = fstat(fd, &st) != 0      ? errno
            : S_ISLNK(st.st_mode)    ? ELOOP
            : !S_ISREG(st.st_mode)   ? EINVAL
            : st.st_uid != geteuid() ? EPERM
            : st.st_nlink != 1       ? EMLINK
                                     : 0;
    if (error != 0) {
      close(fd);
      fd = -1;
    }
  }
  errno = error;
  return fd;
}

int DescriptorFiles_setMode(int fd, mode_t mode, uid_t owner) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  errno = S_ISLNK(st.st_mode) ? ELOOP : st.st_uid != owner ? EPERM : 0;
  if (errno == 0 && !S_ISDIR(st.st_mode) && st.st_nlink != 1) errno = EMLINK;
  if (errno != 0) return -1;
  mode &= 0777;
  if ((st.st_mode & 07777) == mode) return 0;
  if (fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  // An O_PATH descriptor takes no fchmod; its /proc name reaches the same entry, and it
  // is no link (checked above), so nothing is followed past it.
  char own[64];
  snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
  return chmod(own, mode);
}

int DescriptorFiles_setModeAt(int dirFd, const char* name, mode_t mode, uid_t owner,
                              const struct stat* expected) {
  const int fd = openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int result = -1;
  if (fstat(fd, &st) == 0) {
    if (expected != nullptr && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino)) {
      errno = ESTALE;
    } else {
      result = DescriptorFiles_setMode(fd, mode, owner);
    }
  }
  const int error = errno;
  close(fd);
  errno = error;
  return result;
}

int DescriptorFiles_entryExists(int dirFd, const char* name) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISLNK(st.st_mode)) return 1;
  return faccessat(dirFd, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
}

int DescriptorFiles_moveAside(int dirFd, const char* name, const std::string& stem,
                              std::string* aside) {
  for (int n = 0; n < ASIDE_NAME_ATTEMPTS; ++n) {
    *aside = stem + std::to_string(n);
    if (renameat2(dirFd, name, dirFd, aside->c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}
