// The Java runtime setup of the extract road: the runtime from the tail (offline road),
// a compatible system runtime copied into the master folder, or one downloaded from the
// update site (online road, launcher/runtime_online); then the common ending that moves it
// into its complete folder. Main thread only. Fatal problems end the process with status 1.
#pragma once

#include "launcher/run.h"

// Step 10: "[Extractor] Setting up a JRE", then the offline road when the tail's "JRE
// Version" is set, else the online road, then the common ending under that road's title
// ("Extracting Offline JRE" or "Setting up online JRE").
void RuntimeSetup_run(ExtractorRun* run);

// Replaces <jreFolder>/lib/security/cacerts with source when source exists: the copy is
// written beside it (mode 0644), every write checked, then renamed over it. Any failure
// ends the run with status 1 after a line naming the path and the system's reason; the
// old store is then left as it was. jreFd (when not -1) holds jreFolder: the store is
// reached through it, never through the folder's name. sourceFd (when not -1) holds the
// folder of source: source's last name is read through it, the path only shown.
void overrideCacerts(const char* source, const char* jreFolder, int jreFd = -1,
                     int sourceFd = -1);
