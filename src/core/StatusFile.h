#pragma once

#include <stddef.h>
#include <sys/types.h>

// The mode of the status files under /var/etc (and of the files the daemon opens to the
// platform elsewhere): the platform's applications run under uids of their own and read,
// some also rewrite, what the daemon publishes there.
const mode_t SYS_STATUS_FILE_MODE = 0777;

// Writes a small file whole: its text goes to a temporary file beside it, which takes
// its mode on the descriptor and is renamed over the name once written and synced, so
// that a reader never sees half a file and a failure leaves the old one. A name that
// stands for anything but a regular file (a symbolic link, a directory, a device) is
// left alone and the write fails: the platform's status directories are writable by
// other processes, and a link put there must never lead the daemon's writes (or its
// mode) to another file.
class StatusFile {
public:
    // The file takes the mode the process's umask gives.
    explicit StatusFile(const char* path);
    // The file takes mode, whatever the umask.
    StatusFile(const char* path, mode_t mode);
    // Either of the two above.
    StatusFile(const char* path, bool set_mode, mode_t mode);
    // Removes the temporary file unless it was committed.
    ~StatusFile();
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    // Creates the temporary file; the descriptor to write to, or -1.
    int open();
    // Syncs and closes the temporary file and renames it over the name: 0 or -1.
    int commit();
    // Why open or commit failed, in words.
    const char* error() const { return m_error; }

    // The whole file in one call: 0 or -1 (said on standard error).
    static int write(const char* path, const void* data, size_t len, mode_t mode);
    static int write(const char* path, const char* text, mode_t mode);

private:
    int fail(const char* why);

    const char* m_path;
    bool m_set_mode;
    mode_t m_mode;
    int m_fd = -1;
    const char* m_error = "";
    char m_tmp[4096] = "";
};
