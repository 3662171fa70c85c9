#include "launcher/runtime_programs.h"

#include <cstdio>
#include <cstdlib>

#include "core/file_modes.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/spawner.h"
#include "core/wait_limits.h"

namespace {

// New PATH_BUFFER_SIZE buffer holding <folder>/bin/<program> (empty when it does not fit).
char* binPath(const char* folder, const char* program) {
  char* path = static_cast<char*>(calloc(PATH_BUFFER_SIZE, 1));
  if (path == nullptr) {
    logMessage("[Utils] Out of memory\n");
    endProcess(1);
  }
  buildPath3(path, folder, "bin", program);
  return path;
}

}  // namespace

char* locateJavaExe(const char* folder) {
  char* java = binPath(folder, "java");
  if (chmodNoFollow(java, 0755) != 0) logBanner("Error setting java to executable!\n");
  return java;
}

char* locateUnpack200(const char* folder) {
  // Straight to standard output: these lines never reach the log file.
  printf("[Locating UP200] %s\n", folder);
  char bin[PATH_BUFFER_SIZE];
  buildPath2(bin, folder, "bin");
  printf("[Locating UP200] %s\n", bin);
  fflush(stdout);
  char* unpack200 = binPath(folder, "unpack200");
  if (setProgramMode(unpack200) != 0) logBanner("Error setting unpack200 to executable!\n");
  printf("[Locating UP200] Result is %s\n", unpack200);
  fflush(stdout);
  return unpack200;
}

void regenerateClassData(const char* folder) {
  char* java = locateJavaExe(folder);
  Spawner* spawner = createSpawner();
  setSpawnerExe(spawner, java);
  appendSpawnerArgument(spawner, "-Xshare:dump");
  runSpawnerAndWaitWithin(spawner, WORK_CHILD_LIMIT_SECONDS);  // its outcome is not used
  freeSpawner(spawner);
  free(java);
}
