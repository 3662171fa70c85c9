// The passes over the install tree that close it to other users and open the shared
// layout (the modes come from core/install_modes.h). A run as root on a "perm_all"
// install (SharedLater) touches nothing it did not make: it closes the master folder
// alone, makes its own folders 0700 and holds each by descriptor (holdMadeFolder), and
// at its last step opens those folders and the master again. Every mode is set through
// a descriptor opened without following a link, never by name, and never with setuid,
// setgid or sticky bits. Any thread.
#pragma once

// Step 5, before anything is written below master. SharedLater: master alone, opened
// without following a link and checked to be a folder of root's (else the run ends with
// status 1), loses write for group and others through that descriptor, which is kept
// with its mode for shareInstallTree; nothing below it is entered. Closed: every run
// walks the shared dir by descriptor; an entry of the running user's own that others
// may write (an earlier layout left it open) and that has one link (a folder any) is
// closed through a descriptor of its own; an entry of another user (not ownerTrusted)
// is renamed aside in its folder, to a name no reader takes, and not entered. Nothing
// otherwise.
void closeInstallTree(const char* sharedDir, const char* master);
// SharedLater: fd (a folder this run made, still 0700) is kept, as a descriptor of its
// own, for shareInstallTree. shown is its path for lines. Nothing otherwise.
void holdMadeFolder(int fd, const char* shown);
// SharedLater, the run's last step before its exit 0 or its launch: every folder held
// by holdMadeFolder, and every folder of root's below it (reached by descriptor, never
// through a link), gets SHARED_MODE, a folder after what is in it; then the master
// through the descriptor closeInstallTree kept gets its own mode back (a master this run
// made SHARED_MODE). Files keep the modes they were made with. Nothing otherwise.
void shareInstallTree(const char* master);
