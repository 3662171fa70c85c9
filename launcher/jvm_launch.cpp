/*
 * Reads a program's launch file, prepares the java executable and its options, builds the JVM
 * command line and spawns it. It runs either as the normal program launch or as a time-limited
 * runtime compatibility test. launchFromFolder reads the launch file's fields in their fixed
 * order, with the version read first deciding which trailing fields exist. On the normal road it
 * picks the private runtime, keeps a whole copy of java named after the program, and locates the
 * last-successful-options (LSO) file; on the test road it uses the given java path as it is. The
 * heap options, class path, launch properties file, LSO options and arguments are then handed to
 * buildJvmArgv and then to spawnVector.
 */
#include "launcher/jvm_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/copies.h"
#include "core/descriptor_files.h"
#include "core/folders.h"
#include "core/install_folders.h"
#include "core/launch_property_list.h"
#include "core/log.h"
#include "core/path_files.h"
#include "core/paths.h"
#include "core/property_stream.h"
#include "core/spawner.h"
#include "core/wait_limits.h"
#include "launcher/launch_limits.h"
#include "launcher/launch_properties.h"

namespace {

// Name of the launch file, read from master/folder/ this name.
const char LAUNCH_FILE_NAME[] = "HalvorinLaunch";
const char LSO_FOLDER[] = "HVApps";
// The LSO path is master/LSO_FOLDER/ this prefix followed by the runtime folder's last name; for
// example, runtime folder "jres/r1" gives a name ending in "-r1".
const char LSO_PREFIX[] = "JRE-LastSuccessfulOptions-";
// Framing line logged above and below the message of a failed launch.
const char FAILURE_STARS[] = "***************************\n";
// The java copy runs for every user of the runtime.
constexpr mode_t JAVA_COPY_MODE = 0755;

// The low 32 bits of a number value, as the launch file's 32-bit fields are read.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Builds the private runtime's copy of java named after the program. It is written
// under a fresh name made exclusively beside it (the bin folder may be writable by
// everyone: nothing planted at a predictable name is truncated or followed) and renamed
// only once complete and executable, so a failed copy never leaves a file that later
// launches would take as the finished one. The bin folder is reached from the master
// folder one name at a time, never through a link (another user may swap one in for bin
// or the runtime's folder): the copy is never written outside the install.
void makeJavaCopy(const char* master, const char* binRelative, const char* java,
                  const char* exe) {
  logMessage("[Extractor] Copying FILE %s\n", exe);
  // The bin folder is reached through descriptors from the master folder. The master's descriptor
  // is closed as soon as bin is open, since only bin is used to read java and write the copy.
  const int top = DescriptorFiles_openFolderAt(AT_FDCWD, master);
  const int folder = top >= 0 ? DescriptorFiles_openFolder(top, binRelative) : -1;
  if (top >= 0) close(top);
  FILE* in = folder >= 0 ? DescriptorFiles_openRegularStream(folder, "java") : nullptr;
  if (in == nullptr) {
    logMessage("[Extractor] *************************** Unable to open source file for copy %s\n",
               java);
  }
  // Only the copy's last name is passed, because the replace works inside the bin descriptor; the
  // full exe path serves only the log messages.
  const char* last = exe + lastNameStart(exe);
  ReplaceFailure failure;
  // made is 0 once the copy is written and renamed, and -1 when no source stream was opened. The
  // lambda reports failure for any copy result other than Ok.
  const int made =
      in != nullptr
          ? DescriptorFiles_replace(folder, last, JAVA_COPY_MODE,
                                    [in](FILE* out) { return copyStream(in, out) == CopyResult::Ok; },
                                    &failure)
          : -1;
  // Both handles are closed whatever the outcome, after the replace is done with them.
  if (folder >= 0) close(folder);
  if (in != nullptr) fclose(in);
  if (made == 0) return;
  // A failed rename is logged with the temporary name (exe followed by failure.suffix) and its
  // errno. Every other failure, including an unopenable source, is reported as an incomplete copy.
  if (failure.step == ReplaceStep::Rename) {
    logMessage("[Extractor] Could not rename '%s%s' to '%s' [%d]\n", exe, failure.suffix, exe,
               failure.error);
    return;
  }
  logMessage("[Extractor] Copy of %s to %s is incomplete, not used\n", java, exe);
  logBanner("Error setting app binary executable!\n");
}

// false only for a copy that is surely not a whole one: both regular files, of sizes
// that differ (an older version could leave it empty after a power loss).
bool wholeJavaCopy(const char* java, const char* exe) {
  // stat follows a link for java, but lstat does not for the copy, so a link at the copy's name is
  // not regular and is kept. Any stat failure also keeps the copy. For example, a 0-byte copy of
  // an 8712-byte java returns false and is copied again.
  struct stat source, copy;
  if (stat(java, &source) != 0 || lstat(exe, &copy) != 0 || !S_ISREG(source.st_mode) ||
      !S_ISREG(copy.st_mode) || source.st_size == copy.st_size) {
    return true;
  }
  logMessage("[Extractor] The copy %s holds %lld of the %lld bytes of %s, copying it again\n", exe,
             static_cast<long long>(copy.st_size), static_cast<long long>(source.st_size), java);
  return false;
}

// The format receives the index first and the text second, so it must take %d then %s.
void logList(const char* format, const StringSlots* list) {
  for (int i = 0; i < list->count; ++i) logMessage(format, i, list->items[i]);
}

// vector[0] becomes the executable and the rest become arguments. A normal launch returns
// runSpawner's result directly; a test waits at most CHECK_CHILD_LIMIT_SECONDS.
int spawnVector(const char** vector, int count, int launchClass) {
  Spawner* spawner = createSpawner();
  setSpawnerExe(spawner, vector[0]);
  for (int i = 1; i < count; ++i) appendSpawnerArgument(spawner, vector[i]);
  if (launchClass == LAUNCH_CLASS_NORMAL) return runSpawner(spawner);
  // A test that does not end within its limit is killed and fails (SPAWN_PAST_LIMIT).
  const int r = runSpawnerAndWaitWithin(spawner, CHECK_CHILD_LIMIT_SECONDS);
  freeSpawner(spawner);
  return r;
}

}  // namespace

// Returns a zeroed vector of LAUNCH_ARGS_SLOTS pointers in the order exe, options, an optional
// "-cp" with the joined class path, main class, then arguments, and sets *count to the slots used.
// Apart from the joined class path, the slots point at the caller's strings. Negative counts are
// taken as zero.
const char** buildJvmArgv(const char* exe, const char* mainClass, int optionCount,
                          const char* const* options, int classPathCount,
                          const char* const* classPath, int argumentCount,
                          const char* const* arguments, int* count) {
  optionCount = optionCount < 0 ? 0 : optionCount;
  classPathCount = classPathCount < 0 ? 0 : classPathCount;
  argumentCount = argumentCount < 0 ? 0 : argumentCount;

  // The zeroed buffer keeps an empty class path as the empty string. Entries are joined by ':', so
  // "/a/x.jar" and "/a/y.jar" give "/a/x.jar:/a/y.jar".
  char* joined = static_cast<char*>(calloc(CLASSPATH_JOINED_SIZE, 1));
  for (int i = 0; i < classPathCount; ++i) {
    if ((i > 0 && !appendText(joined, CLASSPATH_JOINED_SIZE, ":")) ||
        !appendText(joined, CLASSPATH_JOINED_SIZE, classPath[i])) {
      refuseLaunch("Class path longer than %d bytes, cannot launch!\n", CLASSPATH_JOINED_SIZE - 1);
    }
  }
  // With no entries, or only empty ones, the "-cp" pair is left out entirely.
  const bool hasClassPath = joined[0] != 0;
  // One slot stays empty, so the vector always ends like an exec argument vector.
  const int64_t needed =
      1 + static_cast<int64_t>(optionCount) + (hasClassPath ? 2 : 0) + 1 + argumentCount;
  // The count is summed in 64 bits so that large counts cannot wrap. For example, 2 options, a
  // class path and 3 arguments need 1+2+2+1+3 = 9 slots, which requires LAUNCH_ARGS_SLOTS of at
  // least 10.
  if (needed > LAUNCH_ARGS_SLOTS - 1) {
    refuseLaunch("JVM command line of %" PRId64 " arguments exceeds %d, cannot launch!\n", needed,
                 LAUNCH_ARGS_SLOTS - 1);
  }

  const char** vector = static_cast<const char**>(calloc(LAUNCH_ARGS_SLOTS, sizeof(char*)));
  int n = 0;
  vector[n++] = exe;
  for (int i = 0; i < optionCount; ++i) vector[n++] = options[i];
  if (hasClassPath) {
    vector[n++] = "-cp";
    vector[n++] = joined;
  } else {
    // The joined buffer is freed only when unused; otherwise the vector refers to it.
    free(joined);
  }
  vector[n++] = mainClass;
  for (int i = 0; i < argumentCount; ++i) vector[n++] = arguments[i];
  for (int i = 0; i < n; ++i) logMessage("[Extractor][Spawn][%d] %s\n", i, vector[i]);
  *count = n;
  return vector;
}

// Returns the spawn status, or -1 when a test meets a launch file of version 2 or lower. Most
// failures end the process instead of returning.
int launchFromFolder(const char* master, const LaunchPropertyList* list, int argCount,
                     const char* const* args, const char* folder, const char* staticUpdateUrl,
                     const char* dynamicUpdateUrl, const char* jre, int launchClass,
                     const char* launchedFrom) {
  logStart("Launching");
  logMessage("[Extractor] Launching '%s' from master folder '%s' of class %d using JRE '%s'\n",
             folder, master, launchClass, jre);

  char* appDir = requirePath(buildPath2(newPathBuffer(), master, folder), "launched folder");
  char* launchPath =
      requirePath(buildPath3(newPathBuffer(), master, folder, LAUNCH_FILE_NAME), "launch file");
  // A launch file that cannot be opened as a regular file ends the process with status 1.
  FILE* launch = openRegularFileForReading(launchPath);
  if (launch == nullptr) {
    logFileError("[Extractor]", "open", launchPath, errno);
    logBanner("Unable to open launch file %s\n", launchPath);
    endProcess(1);
  }

  // Every field is read in order, even the unused ones, which are freed or dropped, so that each
  // later read starts at the right field.
  const int32_t version = low32(readLong(launch, "LaunchFile VER"));
  const char* mainClassNormal = readString(launch, "Class");
  free(readString(launch, "Class OnUpdate"));
  const char* appName = readString(launch, "App Name");
  free(readString(launch, "OS ICNS"));
  (void)readBool(launch, "URL Required");
  // These two 32-bit numbers become the -Xmx and -Xms options in megabytes, but only when
  // positive.
  const int32_t jvmMem = low32(readLong(launch, "jvmMem (old)"));
  const int32_t jvmStack = low32(readLong(launch, "jvmStack (old)"));

  char* exe = newPathBuffer();
  char* jreFolder = nullptr;
  char* lsoPath = nullptr;
  if (launchClass == LAUNCH_CLASS_NORMAL) {
    // A null result ends the process: a normal launch needs a private runtime.
    jreFolder = PickFolder(master, jre);
    if (jreFolder == nullptr) {
      logBanner("No private JRE available!\n");
      endProcess(1);
    }
    logMessage("[Extractor] Using private JRE %s\n", jreFolder);
    // The copy is named after the program inside bin: a name that leaves bin or names
    // bin itself would place it elsewhere or overwrite the runtime.
    if (appName[0] == 0 || !staysInFolder(appName)) {
      refuseLaunch("App Name '%s' cannot name the java copy, cannot launch!\n", appName);
    }
    // exe is built up in steps. With master "/m", jreFolder "r1" and appName "Tool", java is
    // "/m/r1/bin/java" and exe is "/m/r1/bin/Tool".
    requirePath(buildPath3(exe, master, jreFolder, "bin"), "runtime bin folder");
    char* java = requirePath(buildPath2(newPathBuffer(), exe, "java"), "runtime java");
    requirePath(appendPath(exe, appName), "java copy");
    char binRelative[PATH_BUFFER_SIZE];
    // This path is relative to master, for makeJavaCopy's descriptor walk.
    requirePath(buildPath2(binRelative, jreFolder, "bin"), "runtime bin folder");
    // The copy is made again when it is absent or when the size check shows a partial copy.
    if (!fileExists(exe) || !wholeJavaCopy(java, exe)) {
      makeJavaCopy(master, binRelative, java, exe);
    }
    free(java);

    lsoPath = static_cast<char*>(calloc(LSO_PATH_SIZE, 1));
    requirePath(buildPath3(lsoPath, master, LSO_FOLDER, LSO_PREFIX), "LSO file");
    // The runtime folder's last name is appended within LSO_PATH_SIZE; an append that does not fit
    // is reported through requirePath like the other paths.
    if (!appendText(lsoPath, LSO_PATH_SIZE, jreFolder + lastNameStart(jreFolder))) {
      requirePath(nullptr, "LSO file");
    }
    logMessage("[Extractor] JRE LSO file is %s\n", lsoPath);
  } else {
    // On the test road, exe is the candidate java itself: no copy and no LSO file.
    requirePath(setString(exe, jre), "candidate java");
    logMessage("[Extractor] Checking for existing system JRE %s\n", exe);
    if (version <= 2) {
      // Such a launch file names no compatibility class: nothing could be run.
      logMessage(
          "[Extractor] Launch file version %d has no JRE compatibility class, "
          "cannot test %s\n",
          version, exe);
      fclose(launch);
      return -1;
    }
  }

  // heapOptions records how many options came from the launch file's heap values. This lets the
  // version 5 block tell whether the LSO file added any.
  StringSlots options = newSlots("JVM options");
  if (jvmMem > 0) {
    char* option = static_cast<char*>(calloc(HEAP_OPTION_SIZE, 1));
    // For example, jvmMem 512 gives "-Xmx512m".
    snprintf(option, HEAP_OPTION_SIZE, "-Xmx%dm", jvmMem);
    pushSlot(&options, option);
  }
  if (jvmStack > 0) {
    char* option = static_cast<char*>(calloc(HEAP_OPTION_SIZE, 1));
    snprintf(option, HEAP_OPTION_SIZE, "-Xms%dm", jvmStack);
    pushSlot(&options, option);
  }
  const int heapOptions = options.count;

  logMessage("[Extractor] Building classpath\n");
  StringSlots classPath = newSlots("class path entries");
  // Each entry is joined to appDir and checked against the same sizes buildJvmArgv uses, counting
  // one separator per entry after the first. For example, entries of 10 and 12 characters total 10
  // + 13 = 23.
  const int64_t classPathCount = readLong(launch, "Classpath Count");
  size_t joinedLength = 0;
  for (int64_t i = 0; i < classPathCount; ++i) {
    char* entry = readString(launch, "Classpath Entry");
    char* joinedEntry = buildPath2(newPathBuffer(), appDir, entry);
    if (joinedEntry == nullptr || strlen(joinedEntry) >= CLASSPATH_ENTRY_SIZE) {
      refuseLaunch("Class path entry %s longer than %d bytes, cannot launch!\n", entry,
                   CLASSPATH_ENTRY_SIZE - 1);
    }
    joinedLength += strlen(joinedEntry) + (i > 0 ? 1 : 0);
    if (joinedLength >= CLASSPATH_JOINED_SIZE) {
      refuseLaunch("Class path longer than %d bytes, cannot launch!\n", CLASSPATH_JOINED_SIZE - 1);
    }
    pushSlot(&classPath, joinedEntry);
    // The raw entry is freed; the joined copy stays in the slots.
    free(entry);
  }

  logMessage("[Extractor] Creating launch properties\n");
  // The given list is copied, then static properties are added. A dynamic update_url is added only
  // when the static one is exactly "D" and a dynamic URL was given.
  LaunchPropertyList* props = copyPropertyList(list);
  addProperty(props, false, "update_url", staticUpdateUrl);
  if (strcmp(staticUpdateUrl, "D") == 0 && dynamicUpdateUrl != nullptr) {
    addProperty(props, true, "update_url", dynamicUpdateUrl);
  }
  addProperty(props, false, "app_dir", appDir);
  addProperty(props, false, "jre_name", jre);
  addProperty(props, false, "launched_from_dynprops", launchedFrom);

  logMessage("[Extractor] Checking LSO file\n");
  if (lsoPath == nullptr) {
    logBanner("Not a private JRE (no need to check for LSO file)\n");
  } else {
    // LSO options are appended after the heap options and also recorded as properties.
    readLsoFile(lsoPath, &options, props);
  }

  // The properties are written before the arguments are built, so that the file's path is always
  // the program's first argument.
  char* propertiesPath = writeLaunchProperties(appDir, props);

  StringSlots arguments = newSlots("application arguments");
  pushSlot(&arguments, propertiesPath);
  // Extra arguments from the launch file follow the properties path; the command-line arguments go
  // last.
  const int64_t extraCount = readLong(launch, "Extra Args Count");
  logMessage("[Extractor] Reading %" PRId64 " extra args\n", extraCount);
  for (int64_t i = 0; i < extraCount; ++i)
    pushSlot(&arguments, readString(launch, "Extra Args Entry"));

  // The compatibility class stays empty at version 2 or lower, which only the normal road reaches,
  // and that road does not use it.
  const char* compatibilityClass = "";
  if (version > 2) {
    compatibilityClass = readString(launch, "Main Class JRECompatibility");
    logMessage("[Extractor] Read JRE compatibility class %s\n", compatibilityClass);
  }
  if (version > 3) {
    free(readString(launch, "Main Class PostInstall"));
    free(readString(launch, "Main Class PreUninstall"));
  }
  if (version > 4) {
    const int32_t count = low32(readLong(launch, "App JVM Option Count"));
    // App JVM options are taken only when the LSO file added none. For example, with 2 heap
    // options and 0 LSO options they are added; with 3 LSO options every one is skipped.
    const bool add = options.count == heapOptions;
    logMessage("[Extractor] jvmArgCount:%d emptyArgs:%d so addToJVM:%d\n", options.count,
               heapOptions, add ? 1 : 0);
    logMessage("[Extractor] Additional JRE option count is %d\n", count);
    for (int32_t i = 0; i < count; ++i) {
      char* option = readString(launch, "App JVM Option Entry");
      if (add) {
        logMessage("[Extractor] Added option %s\n", option);
        pushSlot(&options, option);
      } else {
        logMessage("[Extractor] Skipping option %s\n", option);
        free(option);
        // Past the end of the file every further value is empty: nothing left to skip.
        if (feof(launch)) break;
      }
    }
  }
  // Read only to consume the field.
  if (version > 5) (void)readBool(launch, "Must Fork");

  const char* mainClass = launchClass == LAUNCH_CLASS_NORMAL ? mainClassNormal : compatibilityClass;

  logMessage("[Extractor] Appending %d command line args\n", argCount);
  for (int i = 0; i < argCount; ++i) pushSlot(&arguments, args[i]);

  logMessage("[Extractor] [Launch] Executable: %s\n", exe);
  logMessage("[Extractor] [Launch] Class: %s\n", mainClass);
  logList("[Extractor] [Launch] JVM Argument %d: %s\n", &options);
  logList("[Extractor] [Launch] ClassPath %d: %s\n", &classPath);
  logList("[Extractor] [Launch] App Argument %d: %s\n", &arguments);
  logMessage("[Extractor] This is a newer extractor... launchclass is %d\n", launchClass);
  fclose(launch);

  if (launchClass == LAUNCH_CLASS_NORMAL) {
    char* jreDir = requirePath(buildPath2(newPathBuffer(), master, jreFolder), "runtime folder");
    logMessage("[Extractor] JRE folder is %s\n", jreDir);
    free(jreDir);
    logMessage("[Extractor] Attempting spawn launch\n");
    logStart("Spawn launch");
  }

  int count = 0;
  // The vector is built after the launch file is closed. The spawner check that follows refuses a
  // command line that would be cut.
  const char** vector = buildJvmArgv(exe, mainClass, options.count, options.items, classPath.count,
                                     classPath.items, arguments.count, arguments.items, &count);
  // The spawner keeps fewer slots than the vector: a cut command line would start the
  // program without its main class or its launch properties.
  if (count > SPAWNER_SLOTS - 1) {
    refuseLaunch("JVM command line of %d arguments exceeds the spawner's %d, cannot launch!\n",
                 count, SPAWNER_SLOTS - 1);
  }
  closeLogFile();

  const int r = spawnVector(vector, count, launchClass);
  // A nonzero status is logged between star lines and returned unchanged.
  if (r != 0) {
    logMessage("%s", FAILURE_STARS);
    logMessage(
        "[ERROR] Attempt to launch app failed with return code %ld! (app likely did not "
        "launch at all)\n",
        static_cast<long>(r));
    logMessage("%s", FAILURE_STARS);
  }
  return r;
}

int launchApp(const char* master, const LaunchPropertyList* list, int argCount,
              const char* const* args, const char* folder, const char* staticUpdateUrl,
              const char* dynamicUpdateUrl, const char* jreName, const char* launchedFrom) {
  // The normal launch: the private runtime is named by jreName.
  return launchFromFolder(master, list, argCount, args, folder, staticUpdateUrl, dynamicUpdateUrl,
                          jreName, LAUNCH_CLASS_NORMAL, launchedFrom);
}

bool runJreCompatibilityTest(const char* master, const LaunchPropertyList* list, int argCount,
                             const char* const* args, const char* folder,
                             const char* staticUpdateUrl, const char* dynamicUpdateUrl,
                             const char* javaPath, const char* launchedFrom) {
  // True only for COMPATIBILITY_PASS_STATUS; any other status, including -1 from an old launch
  // file, counts as failure.
  return launchFromFolder(master, list, argCount, args, folder, staticUpdateUrl, dynamicUpdateUrl,
                          javaPath, LAUNCH_CLASS_COMPATIBILITY,
                          launchedFrom) == COMPATIBILITY_PASS_STATUS;
}
