// Getting what a run wrote onto the disk before a name publishes it, and the name after
// it: write, sync, rename, sync the folder holding the name. A file this process writes
// starts its write-back as it ends, so the sync before the rename has little left; files
// that a child wrote (which this process holds no descriptor of) are reached by syncing
// their whole file system. The calls returning bool log nothing: false with errno set.
// The require calls end the run as a failed write does. Any thread; only the install
// road calls them, never the run road.
#pragma once

// Starts writing back fd's dirty pages without waiting for them (sync_file_range); it
// only moves work earlier, so nothing is reported.
void DurableFiles_startWriteBack(int fd);

// fd's data and metadata are on the disk (fsync; a folder's entries for a folder).
bool DurableFiles_syncFile(int fd);

// Everything written to the file system holding folder, by any process, is on the disk
// (syncfs on folder, opened without following a link at its name).
bool DurableFiles_syncFileSystemOf(const char* folder);

// The entry path's name in its folder is on the disk (fsync of that folder).
bool DurableFiles_syncNameOf(const char* path);

// DurableFiles_syncFileSystemOf(folder), or "<tag> Cannot sync <folder>: <reason>" and
// the end of the run with status 1. With heldFd (the folder held open, not -1) the sync
// goes through it and folder only names it in the line: whatever stands at the name by
// now is neither opened nor synced.
void DurableFiles_requireWrittenBelow(const char* tag, const char* folder, int heldFd = -1);

// DurableFiles_syncNameOf(path), or "<tag> Cannot sync the folder of <path>: <reason>"
// and the end of the run with status 1.
void DurableFiles_requireNamed(const char* tag, const char* path);
