/*
 * Prepares and fills the install folders of a run from the entries carried in the launcher's tail.
 * Extractor_prepareExtraction names the Quorvane and application folders under the master folder
 * and creates the Quorvane temp folder, keeping its descriptor in the run. If that fails, it ends
 * the run or, when only rights are lacking, takes the elevation road. Extractor_extractQuorvane
 * then writes the updater's entries into that temp folder through the held descriptor, renames it
 * to its final name and configures the splash from there. Extractor_extractApplication does the
 * same for an offline installer's application, then picks a Quorvane folder under the master
 * folder; most failures end the process.
 */
#include "launcher/extract_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/copies.h"
#include "core/descriptor_files.h"
#include "core/file_modes.h"
#include "core/folders.h"
#include "core/install_folders.h"
#include "core/log.h"
#include "core/path_files.h"
#include "core/paths.h"
#include "launcher/elevation.h"
#include "launcher/runtime_setup.h"
#include "launcher/splash_override.h"
#include "launcher/tail_entries.h"
#include "splash/splash_window.h"

namespace {

const char QUORVANE_NAME[] = "Halvorin";
const char LZMA_FILE[] = "lzma64";
const char SPLASH_FILE[] = "nativesplash.png";
const char CACERTS_FILE[] = "cacerts";
// Entries 3 to 5 and the two application entries.
constexpr int QUORVANE_ENTRIES = 3;
constexpr int APPLICATION_ENTRIES = 2;
// What a missing entry belongs to, in the line that ends the run.
const char UPDATER_COMPONENT[] = "updater";
const char APPLICATION_COMPONENT[] = "application";

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }
// Lets a header without an app name or version still build folder names instead of passing null
// on.
const char* orEmpty(const char* text) { return text == nullptr ? "" : text; }

// A name that does not fit its buffer would leave an empty path, which the steps must
// never act on.
void requireName(const char* name, const char* what) {
  if (name != nullptr && name[0] != '\0') return;
  logMessage("[Extractor] The %s name does not fit, cannot extract\n", what);
  endProcess(1);
}

// The failures that more rights can mend.
bool lacksRights(int error) { return error == EACCES || error == EPERM || error == EROFS; }

void configureSplashFrom(const char* splashPath) {
  logMessage("[Extractor] Native Splash PNG path is %s\n", splashPath);
  logMessage("[Extractor] Configuring splash\n");
  // The Quorvane folder may be writable by others: a FIFO there must not hold the run.
  configureSplash(splashPath, openRegularFileForReading);
}

}  // namespace

void Extractor_prepareExtraction(ExtractorRun* run) {
  if (!run->tailCarriesQuorvane) {
    logMessage("[Extractor] Unable to run (we are just a launcher)\n");
    endProcess(1);
  }
  // errno is saved at once, because the name building below may change it; it is read only if the
  // temp folder fails.
  const int32_t master = ensureFolder(run->masterFolder);
  const int masterError = errno;
  const TailHeader& tail = run->tail;
  makeCompleteFolderName(run->qvFolder, run->masterFolder, QUORVANE_NAME, tail.qvVersion);
  makeTempFolderName(run->qvTemp, run->masterFolder);
  makeCompleteFolderName(run->appFolder, run->masterFolder, orEmpty(tail.appName),
                         orEmpty(tail.appVersion));
  makeTempFolderName(run->appTemp, run->masterFolder);
  requireName(run->qvFolder, "QV folder");
  requireName(run->qvTemp, "QV temp");
  requireName(run->appFolder, "APP folder");
  requireName(run->appTemp, "APP temp");
  logMessage("[Extractor] QV folder is %s\n", run->qvFolder);
  logMessage("[Extractor] QV temp is %s\n", run->qvTemp);
  // On success qvTempFd holds the temp folder open for every later step of
  // Extractor_extractQuorvane.
  if (createTempFolder(run->qvTemp, &run->qvTempFd) == 0) return;
  // A master folder that could not be made leaves its parent's answer as the cause.
  const int error = errno == ENOENT && master != 0 ? masterError : errno;
  if (!lacksRights(error)) {
    // Names taken (anyone may make them in a shared install) or a full disk: more rights
    // would change nothing, and the elevated run would close the install meanwhile.
    logFileError("[Extractor]", "create folder", run->qvTemp, error);
    logMessage("[Extractor] Unable to create QV Temp folder, and not for lack of rights: cannot "
               "continue\n");
    endProcess(1);
  }
  if (run->prepareOnly) {
    logFileError("[SUDO]", "create folder", run->qvTemp, error);
    // This run is the elevated one already: elevating again could loop for ever.
    logMessage("[SUDO] Prepare-only run unable to create QV temp folder %s, not elevating again\n",
               run->qvTemp);
    endProcess(1);
  }
  // Every path through the road ends this process, either with a failure or after the elevated
  // setup and the relaunch.
  Extractor_elevationRoad(run);
}

void Extractor_extractQuorvane(ExtractorRun* run) {
  char lzmaPath[PATH_BUFFER_SIZE];
  char splashPath[PATH_BUFFER_SIZE];
  char cacertsPath[PATH_BUFFER_SIZE];
  buildPath2(lzmaPath, run->qvTemp, LZMA_FILE);
  logMessage("[Extractor] LZMA path is %s\n", lzmaPath);
  // Takes the first tail entry, lzma64, so that it can be made executable before the next entry is
  // written.
  Extractor_extractTailEntries(run, run->qvTemp, 1, UPDATER_COMPONENT, run->qvTempFd);
  logMessage("[Extractor] Ensuring LZMA is executable.\n");
  // Through the held folder: its name may lead elsewhere by now.
  if (DescriptorFiles_setModeAt(run->qvTempFd, LZMA_FILE, layoutMode(EntryKind::Program),
                                geteuid()) != 0) {
    logMessage("[Extractor] ***************************** Error setting LZMA executable!\n");
  }
  // The second entry, the splash picture, which overrideSplashImage may then replace inside the
  // same held folder.
  Extractor_extractTailEntries(run, run->qvTemp, 1, UPDATER_COMPONENT, run->qvTempFd);
  buildPath2(splashPath, run->qvTemp, SPLASH_FILE);
  overrideSplashImage(run->tail.canOverrideSplash, run->dynamicSplashImage,
                      run->dynamicSplashImageSize, splashPath, run->qvTempFd);
  Extractor_extractTailEntries(run, run->qvTemp, QUORVANE_ENTRIES, UPDATER_COMPONENT,
                               run->qvTempFd);
  logMessage("[Extractor] Extracted QV and QV Version\n");
  logMessage("[Extractor] Renaming QV folder to %s\n", run->qvFolder);
  // qvTempFd still refers to the same folder after the rename, so it remains usable for setting
  // the renamed folder's mode.
  renameWithFallback(run->qvTemp, run->qvFolder, run->qvTempFd);
  chmodLayoutFd(run->qvTempFd, run->qvFolder, EntryKind::Folder);
  logMessage("[Extractor] Recreating QV location\n");
  // Paths are rebuilt under the final name, because the temp name no longer leads to these files.
  buildPath2(lzmaPath, run->qvFolder, LZMA_FILE);
  logMessage("[Extractor] LZMA path is %s\n", lzmaPath);
  buildPath2(cacertsPath, run->qvFolder, CACERTS_FILE);
  logMessage("[Extractor] CACerts override path is %s\n", cacertsPath);
  buildPath2(splashPath, run->qvFolder, SPLASH_FILE);
  configureSplashFrom(splashPath);
  logMessage("[Extractor] Showing splash\n");
  // The splash appears only in a run that is neither silent nor prepare-only, yet the progress is
  // set to indefinite either way.
  if (!run->silent && !run->prepareOnly) showSplash();
  setProgress(PROGRESS_INDEFINITE);
}

void Extractor_setupJavaRuntime(ExtractorRun* run) { RuntimeSetup_run(run); }

void Extractor_extractApplication(ExtractorRun* run) {
  const TailHeader& tail = run->tail;
  if (!isEmpty(tail.appVersion)) {
    logMessage("[Extractor] Offline installer - app to extract.\n");
    logMessage("[Extractor] APP folder is %s\n", run->appFolder);
    logMessage("[Extractor] APP temp is %s\n", run->appTemp);
    // Only an offline installer, whose header carries an app version, gets this second temp folder
    // and descriptor.
    if (createTempFolder(run->appTemp, &run->appTempFd) != 0) {
      logFileError("[Extractor]", "create folder", run->appTemp, errno);
      logBanner("Unable to create App Temp folder\n");
      endProcess(1);
    }
    logMessage("[Extractor] Extracting App...\n");
    Extractor_extractTailEntries(run, run->appTemp, APPLICATION_ENTRIES, APPLICATION_COMPONENT,
                                 run->appTempFd);
    logMessage("[Extractor] Setting permissions...\n");
    chmodAllExecutableAt(run->appTempFd, ".", run->appTemp);
    char picture[PATH_BUFFER_SIZE];
    char pictureName[PATH_BUFFER_SIZE];
    if (formatText(pictureName, sizeof pictureName, "Halvorin-%s-splash.png", orEmpty(tail.appName)) &&
        buildPath2(picture, run->appTemp, pictureName) != nullptr) {
      struct stat st;
      // lstat through the held folder: a folder at the picture's name gets folder modes, and
      // anything else, or nothing at all, is treated as a file.
      const bool folder = fstatat(run->appTempFd, pictureName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISDIR(st.st_mode);
      chmodLayoutAt(run->appTempFd, pictureName, picture,
                    folder ? EntryKind::Folder : EntryKind::File);
    }
    // The rename comes last, so the final name appears only once the entries and their modes are
    // in place.
    renameWithFallback(run->appTemp, run->appFolder, run->appTempFd);
    logMessage("[Extractor] Renaming App folder to %s\n", run->appFolder);
  } else {
    logMessage("[Extractor] Online installer - no app to extract\n");
  }
  // Runs for online and offline installers alike; a null answer ends the run.
  run->latestQvFolder = PickFolder(run->masterFolder, QUORVANE_NAME);
  if (run->latestQvFolder == nullptr) {
    logBanner("No latest App version even after download!\n");
    endProcess(1);
  }
}
