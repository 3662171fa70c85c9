#include "launcher/runtime_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/copies.h"
#include "core/descriptor_files.h"
#include "core/file_modes.h"
#include "core/folders.h"
#include "core/install_folders.h"
#include "core/install_modes.h"
#include "core/log.h"
#include "core/path_files.h"
#include "core/paths.h"
#include "launcher/runtime_online.h"
#include "launcher/runtime_programs.h"
#include "launcher/tail_entries.h"
#include "launcher/version_file.h"
#include "pipeline/unarchiver.h"

namespace {

const char OFFLINE_TITLE[] = "Extracting Offline JRE";
const char ONLINE_TITLE[] = "Setting up online JRE";
const char CACERTS_FILE[] = "cacerts";
const char CACERTS_RELATIVE[] = "lib/security/cacerts";
// Readable by every user of the runtime (an install for all users included).
constexpr mode_t CACERTS_MODE = 0644;

[[noreturn]] void failCacerts(const char* action, const char* path, int error) {
  logFileError("[Extractor]", action, path, error);
  logBanner("Unable to write cacerts! Cannot complete the JRE.\n");
  endProcess(1);
}

// Copies in into a new file beside target and renames it over target: the store is
// never missing or cut, whatever fails, and a link at target is replaced, not followed.
// Ends the run on any failure, the partial copy removed and the old store left in place.
void replaceCacerts(FILE* in, const char* source, const char* target, int jreFd) {
  const char* last;
  const int folder = jreFd >= 0 ? DescriptorFiles_openParent(jreFd, CACERTS_RELATIVE, &last)
                                : DescriptorFiles_openPathParent(target, &last);
  bool old = false;
  int readError = 0;
  ReplaceFailure failure;
  failure.error = errno;
  const int renamed = folder < 0 ? -1 : DescriptorFiles_replace(folder, last, CACERTS_MODE, [&](FILE* out) {
    const CopyResult copied = copyStream(in, out);
    if (copied == CopyResult::ReadFailed) readError = errno;
    if (copied != CopyResult::Ok) return false;
    // The old store is named as going only once the new one is on disk.
    if (fflush(out) != 0) return false;
    // A link there (the store of a system runtime often is one) goes too.
    old = fileExists(target) != 0;
    if (old) logMessage("[Extractor] Removing old cacerts file\n");
    return true;
  }, &failure);
  if (folder >= 0) close(folder);
  fclose(in);
  if (old) logMessage("[Extractor] Result = %d\n", renamed);
  if (renamed == 0) return;
  char scratch[PATH_BUFFER_SIZE];
  // Before a scratch file had a name, the line shows the pattern of its name.
  const char* suffix = failure.suffix[0] != '\0' ? failure.suffix : ".XXXXXX";
  if (!formatText(scratch, sizeof scratch, "%s%s", target, suffix)) {
    failCacerts("create a file beside", target, ENAMETOOLONG);
  }
  switch (failure.step) {
    case ReplaceStep::Write:
      if (readError != 0) failCacerts("read", source, readError);
      failCacerts("write", scratch, failure.error);
    case ReplaceStep::Close: failCacerts("close", scratch, failure.error);
    case ReplaceStep::Rename: failCacerts("rename a new file over", target, failure.error);
    case ReplaceStep::Create:
    case ReplaceStep::None: break;
  }
  if (failure.error == ENAMETOOLONG) failCacerts("create a file beside", target, failure.error);
  failCacerts("create", scratch, failure.error);
}

// The offline road: the tail's runtime entry into a new JRE temp, the class-data dump.
// Fills run->jreTemp and run->jreFolder; ends the run with status 1 when JRE temp cannot
// be created or the entry is cut.
void RuntimeSetup_offlineRoad(ExtractorRun* run) {
  logStart(OFFLINE_TITLE);
  logMessage("[Extractor] We want to query the JRE version to enable proxy detection.\n");
  fetchVersionFile(run->qvFolder, run->effectiveUpdateUrl, run->jreName);
  makeTempFolderName(run->jreTemp, run->masterFolder);
  makeCompleteFolderName(run->jreFolder, run->masterFolder, run->jreName, run->tail.jreVersion);
  if (run->jreTemp[0] == '\0' || run->jreFolder[0] == '\0') {
    logMessage("[Extractor] The JRE folder names do not fit, cannot extract the JRE\n");
    endProcess(1);
  }
  // Never a folder another run made: what it holds is not this runtime.
  if (createTempFolder(run->jreTemp, &run->jreTempFd) != 0) {
    logFileError("[Extractor]", "create folder", run->jreTemp, errno);
    logMessage("[Extractor] Cannot make a temporary folder for the JRE\n");
    endProcess(1);
  }
  formatText(run->jreVersion, sizeof run->jreVersion, "%s", run->tail.jreVersion);
  logMessage("[Extractor] Offline installer - no need to download JRE, will extract\n");
  unpack200Path = locateUnpack200(run->jreTemp, run->jreTempFd);
  unpack200FolderFd = run->jreTempFd;
  logMessage("[Extractor] UP200 path is %s\n", unpack200Path.load());
  logMessage("[Extractor] Extracting JRE archive...\n");
  Extractor_extractTailEntries(run, run->jreTemp, 1, "runtime", run->jreTempFd);
  logMessage("[Extractor] Extracted JRE %s\n", run->jreName);
  logMessage("[Extractor] Regenerating jsa...\n");
  regenerateClassData(run->jreTemp, run->jreTempFd);
}

// The common ending under the title of the road that ran: logEnd, the QV folder's
// cacerts over the one in JRE temp, JRE temp renamed to the JRE folder, bin given the
// layout's folder mode, unpack200Path pointed into the JRE folder.
void RuntimeSetup_finish(ExtractorRun* run, const char* title) {
  logEnd(title);
  // The store is replaced before the rename: a runtime under its complete name is whole.
  logMessage("[Extractor] JRE setup. Overriding cacerts.\n");
  char source[PATH_BUFFER_SIZE];
  buildPath2(source, run->qvFolder, CACERTS_FILE);
  // A folder under its complete name, in a shared install, is reached through the
  // descriptor the run made it with: another user may have put theirs at the name. In a
  // per-user install no one else can, but a second run of the same installer may replace
  // it whole at any moment (emptying the one this run holds): it is reached by its name.
  const bool byName = installModePolicy() == ModePolicy::Closed;
  overrideCacerts(source, run->jreTemp, run->jreTempFd, byName ? -1 : run->qvTempFd);
  renameWithFallback(run->jreTemp, run->jreFolder, run->jreTempFd);
  logMessage("[Extractor] Renamed JRE folder to %s\n", run->jreFolder);
  logMessage("[Extractor] Ensuring JRE bin is writable.\n");
  const int jreFd = byName ? -1 : run->jreTempFd;
  char bin[PATH_BUFFER_SIZE];
  const bool binSet = jreFd >= 0
                          ? DescriptorFiles_setModeAt(jreFd, "bin", folderMode(), geteuid()) == 0
                          : buildPath2(bin, run->jreFolder, "bin") != nullptr &&
                                chmodNoFollow(bin, folderMode()) == 0;
  if (!binSet) logBanner("Error setting bin dir to writeable!\n");
  unpack200Path = locateUnpack200(run->jreFolder, jreFd);
  unpack200FolderFd = jreFd;
  logMessage("[Extractor] UP200 path is %s\n", unpack200Path.load());
}

}  // namespace

void RuntimeSetup_run(ExtractorRun* run) {
  logMessage("[Extractor] Setting up a JRE\n");
  if (run->tail.jreVersion != nullptr && run->tail.jreVersion[0] != '\0') {
    RuntimeSetup_offlineRoad(run);
    RuntimeSetup_finish(run, OFFLINE_TITLE);
  } else {
    RuntimeSetup_onlineRoad(run);
    RuntimeSetup_finish(run, ONLINE_TITLE);
  }
}

void overrideCacerts(const char* source, const char* jreFolder, int jreFd, int sourceFd) {
  // The updater's folder may be writable by others: a FIFO, device or link planted there
  // is no store, and is never waited on.
  FILE* in = nullptr;
  if (sourceFd >= 0) {
    const char* slash = strrchr(source, '/');
    in = DescriptorFiles_openRegularStream(sourceFd, slash == nullptr ? source : slash + 1);
    if (in == nullptr && errno != ENOENT && errno != ELOOP && errno != EINVAL) {
      failCacerts("open", source, errno);
    }
  } else if (fileExists(source)) {
    in = openRegularFileForReading(source);
    if (in == nullptr && errno != ELOOP && errno != EINVAL) failCacerts("open", source, errno);
  }
  if (in == nullptr) {
    logMessage("[Extractor] Override CACerts does not exist.\n");
    return;
  }
  char target[PATH_BUFFER_SIZE];
  if (buildPath4(target, jreFolder, "lib", "security", CACERTS_FILE) == nullptr) {
    logMessage("[Extractor] CACerts target path does not fit, keeping the runtime's\n");
    fclose(in);
    return;
  }
  logMessage("[Extractor] CACerts path %s exists\n", source);
  logMessage("[Extractor] TargetCACerts path is %s\n", target);
  replaceCacerts(in, source, target, jreFd);
}
