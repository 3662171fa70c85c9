/*
 * Creates the Unarchiver's folders and files below a target folder held open, so every write goes
 * through a folder descriptor rather than a path. Any failure ends the process with status 1.
 * UnarchiverFiles_openTarget opens the target once. The folder calls make what is missing below
 * that descriptor and count the folders in *made. A file entry takes create, then any number of
 * writes, then finish. EntryFile keeps only the first error and the action that met it, so finish
 * names the first cause.
 */
#include "pipeline/unarchiver_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/descriptor_files.h"
#include "core/durable_files.h"
#include "core/install_modes.h"
#include "core/log.h"
#include "core/paths.h"

namespace {

constexpr char UNWRITABLE_LINE[] =
    "\t[Unarchiver] *************************** Unable to extract archive file. Unable to "
    "open file for writing.\n";

}  // namespace

// The system's reason first, then the line of record: a full disk and a refused
// permission must be told apart.
void Unarchiver_failUnwritable(const char* action, const char* path, int error) {
  logFileError("\t[Unarchiver]", action, path, error);
  logMessage(UNWRITABLE_LINE);
  endProcess(1);
}

int UnarchiverFiles_openTarget(const char* folder) {
  const int fd = DescriptorFiles_openFolderAt(AT_FDCWD, folder);
  if (fd < 0) Unarchiver_failUnwritable("open folder", folder, errno);
  return fd;
}

int UnarchiverFiles_openEntryFolder(int folderFd, const char* relative, const char* target,
                                    std::string* name, int* made) {
  const size_t start = lastNameStart(relative);
  // Example: for "a/b/c.txt", start is 4, so folders is "a/b" and the name is "c.txt". For a name
  // with no slash, folders is empty and the entry goes straight into folderFd.
  const std::string folders = start == 0 ? "" : std::string(relative, start - 1);
  *name = relative + start;
  const int fd = DescriptorFiles_makeFolders(folderFd, folders.c_str(), folderMode(), made);
  if (fd < 0) Unarchiver_failUnwritable("create folder for", target, errno);
  return fd;
}

void UnarchiverFiles_makeFolder(int folderFd, const char* relative, const char* target,
                                int* made) {
  const int fd = DescriptorFiles_makeFolders(folderFd, relative, folderMode(), made);
  if (fd < 0) Unarchiver_failUnwritable("create folder", target, errno);
  // Only the folders' existence is wanted, so the descriptor is closed at once.
  close(fd);
}

void UnarchiverFiles_refuseLink(int folderFd, const char* name, const char* path) {
  struct stat st;
  // When nothing stands at name, fstatat fails and the call passes. Only an existing link is
  // refused.
  if (fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    Unarchiver_failUnwritable("write", path, ELOOP);
  }
}

EntryFile UnarchiverFiles_create(int folderFd, const char* name) {
  EntryFile entry = {
      DescriptorFiles_createStream(folderFd, name, FileCreation::Truncate, newFileMode()), 0,
      "write"};
  if (entry.file == nullptr) entry.error = errno;
  return entry;
}

void UnarchiverFiles_write(EntryFile* entry, const unsigned char* bytes, int32_t count) {
  const size_t size = static_cast<size_t>(count);
  // Once an error is set, later writes are skipped, so the first failure is the one reported. A
  // short write that leaves errno at 0 is recorded as EIO.
  if (entry->error == 0 && fwrite(bytes, 1, size, entry->file) != size) {
    entry->error = errno != 0 ? errno : EIO;
  }
}

void UnarchiverFiles_finish(EntryFile* entry, const char* target) {
  if (fflush(entry->file) != 0 && entry->error == 0) entry->error = errno;
  // Its sync before the folder's rename then finds little left to write.
  if (entry->error == 0) DurableFiles_startWriteBack(fileno(entry->file));
  if (fclose(entry->file) != 0 && entry->error == 0) {
    entry->error = errno;
    // The action changes so that the line names the close that failed, not a write.
    entry->action = "close";
  }
  entry->file = nullptr;
  if (entry->error != 0) Unarchiver_failUnwritable(entry->action, target, entry->error);
}
