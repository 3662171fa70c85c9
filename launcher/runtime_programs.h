// The programs of an installed runtime folder that the launcher itself runs: bin/java
// (the class-data dump) and bin/unpack200 (pack200 entries). Main thread only; a path
// that cannot be had ends the process with status 1.
#pragma once

// With folderFd (the folder held open, not -1) the mode goes through it, only to a file
// of the running user's with one name, never by the path.
// <folder>/bin/java, made 0755 (a banner when that fails); new buffer.
char* locateJavaExe(const char* folder, int folderFd = -1);
// <folder>/bin/unpack200, given the layout's program mode (a banner when that fails); new buffer.
char* locateUnpack200(const char* folder, int folderFd = -1);
// Runs <folder>/bin/java (locateJavaExe) with "-Xshare:dump" and waits for it, at most
// WORK_CHILD_LIMIT_SECONDS (then it is killed); the caller logs its own "Regenerating
// jsa" line. With folderFd, the java run is the one below that descriptor, the path only
// its argv[0] and what the lines show.
void regenerateClassData(const char* folder, int folderFd = -1);
