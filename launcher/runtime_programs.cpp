/*
 * Builds calloc'd paths to bin/java and bin/unpack200 under a runtime folder, makes those programs
 * executable and runs java's class-data dump. With a held folder descriptor, the mode goes through
 * bin opened below that descriptor; with -1, it goes through the path. Callers free the returned
 * buffers.
 */
#include "launcher/runtime_programs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/descriptor_files.h"
#include "core/file_modes.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/spawner.h"
#include "core/wait_limits.h"

namespace {

// New PATH_BUFFER_SIZE buffer holding <folder>/bin/<program> (empty when it does not fit).
char* binPath(const char* folder, const char* program) {
  // Zero-filled, so a path that buildPath3 cannot fit still reads as an empty string.
  char* path = static_cast<char*>(calloc(PATH_BUFFER_SIZE, 1));
  if (path == nullptr) {
    logMessage("[Utils] Out of memory\n");
    endProcess(1);
  }
  buildPath3(path, folder, "bin", program);
  return path;
}

// Sets bin/<program> below the held folder to mode through descriptors: 0, or -1.
int32_t setHeldProgramMode(int folderFd, const char* program, mode_t mode) {
  // Opening bin below the held folder sends the mode to the file in that folder, whatever its path
  // names now.
  const int bin = DescriptorFiles_openFolder(folderFd, "bin");
  if (bin < 0) return -1;
  const int32_t result = DescriptorFiles_setModeAt(bin, program, mode, geteuid());
  close(bin);
  return result;
}

}  // namespace

char* locateJavaExe(const char* folder, int folderFd) {
  char* java = binPath(folder, "java");
  // java always gets a fixed 0755. unpack200 gets the layout's program mode instead.
  const int32_t set =
      folderFd >= 0 ? setHeldProgramMode(folderFd, "java", 0755) : chmodNoFollow(java, 0755);
  if (set != 0) logBanner("Error setting java to executable!\n");
  return java;
}

char* locateUnpack200(const char* folder, int folderFd) {
  // Straight to standard output: these lines never reach the log file.
  printf("[Locating UP200] %s\n", folder);
  char bin[PATH_BUFFER_SIZE];
  buildPath2(bin, folder, "bin");
  printf("[Locating UP200] %s\n", bin);
  fflush(stdout);
  char* unpack200 = binPath(folder, "unpack200");
  const int32_t set = folderFd >= 0
                          ? setHeldProgramMode(folderFd, "unpack200", layoutMode(EntryKind::Program))
                          : setProgramMode(unpack200);
  if (set != 0) logBanner("Error setting unpack200 to executable!\n");
  printf("[Locating UP200] Result is %s\n", unpack200);
  fflush(stdout);
  return unpack200;
}

void regenerateClassData(const char* folder, int folderFd) {
  char* java = locateJavaExe(folder, folderFd);
  Spawner* spawner = createSpawner();
  setSpawnerExe(spawner, java);
  appendSpawnerArgument(spawner, "-Xshare:dump");
  // held is passed only when folderFd is valid, so the child is the java below that descriptor and
  // the path serves only as argv[0].
  const HeldProgram held{folderFd, "bin/java"};
  // Its outcome is not used.
  runSpawnerAndWaitWithin(spawner, WORK_CHILD_LIMIT_SECONDS, -1, folderFd >= 0 ? &held : nullptr);
  freeSpawner(spawner);
  free(java);
}
