/*
 * Pulls a given number of entries off the run's tail ring into a folder, one at a time, and stops
 * at the first that is cut or fails. The bool form hands that to its caller; the other form ends
 * the process with status 1.
 */
#include "launcher/tail_entries.h"

#include "core/log.h"
#include "pipeline/unarchiver.h"

bool Extractor_takeTailEntries(ExtractorRun* run, const char* folder, int count,
                               const char* component, int folderFd) {
  for (int i = 0; i < count; ++i) {
    const int result = Unarchiver_extractOne(run->tailRing, folder, folderFd);
    // A cut entry was named by the Unarchiver already.
    if (result == UNARCHIVER_ENTRY_CUT) return false;
    // Any other nonzero result gets this line, which names the component, before stopping.
    if (result != 0) {
      logMessage("[Extractor] An entry of the %s is missing: the installer file is cut\n",
                 component);
      return false;
    }
  }
  return true;
}

void Extractor_extractTailEntries(ExtractorRun* run, const char* folder, int count,
                                  const char* component, int folderFd) {
  if (!Extractor_takeTailEntries(run, folder, count, component, folderFd)) endProcess(1);
}
