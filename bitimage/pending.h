// The temporary file a run has pending, and the signals that must not leave
// it behind. Only the library's file handling includes this; nothing but
// cleanup.cpp knows the file's name.
#ifndef BITIMAGE_PENDING_H
#define BITIMAGE_PENDING_H

// A new file ".tool-XXXXXX" in `folder`, made with O_EXCL and mode 0600, so
// that nobody but this user can open it until it has been given its final
// owner and mode: its descriptor, or -1 with errno. At most one at a time.
int create_pending_file(int folder, const char *tool);
// Renames the pending file to `target` in its folder; 1, or 0 with errno.
int rename_pending_file(const char *target);
// Removes the pending file, if there is one.
void discard_pending_file();

#endif
