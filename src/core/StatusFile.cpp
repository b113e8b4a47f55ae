/*
 * Replaces a file's content as a whole through a temporary file beside it. open checks what stands
 * at the name, then creates a fresh temporary with O_EXCL and returns its descriptor; the caller
 * writes to that descriptor and then calls commit, which syncs, closes and renames the temporary
 * over the name. fail and the destructor both close and unlink a temporary that was not committed,
 * and error() keeps the reason for the last failure. The static write runs open, a full write loop
 * and commit in one call.
 */
#include "StatusFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

StatusFile::StatusFile(const char* path) : m_path(path), m_set_mode(false), m_mode(0)
{
}

StatusFile::StatusFile(const char* path, mode_t mode) : m_path(path), m_set_mode(true), m_mode(mode)
{
}

StatusFile::StatusFile(const char* path, bool set_mode, mode_t mode)
    : m_path(path), m_set_mode(set_mode), m_mode(mode)
{
}

StatusFile::~StatusFile()
{
    if (m_fd >= 0) {
        close(m_fd);
        unlink(m_tmp);
    }
}

int StatusFile::fail(const char* why)
{
    m_error = why;
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
        unlink(m_tmp);
    }
    return -1;
}

int StatusFile::open()
{
    // A second open on the same object is refused, since the first temporary would otherwise be
    // lost.
    if (m_path == nullptr || m_fd >= 0)
        return fail(strerror(EINVAL));
    // What stands at the name now is looked at without following a link: only a
    // regular file (or nothing) is replaced.
    int old = ::open(m_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old >= 0) {
        struct stat st;
        bool regular = fstat(old, &st) == 0 && S_ISREG(st.st_mode);
        close(old);
        if (!regular)
            return fail("not a regular file");
    } else if (errno == ELOOP) {
        return fail("is a symbolic link");
    } else if (errno != ENOENT && errno != EACCES) {
        return fail(strerror(errno));
    }
    // The pid keeps processes apart and the shared serial keeps objects in one process apart, so
    // two writers of the same name never pick the same temporary, e.g.
    // "/var/etc/eth_wifi.812.0.tmp" and then "/var/etc/eth_wifi.812.1.tmp".
    static std::atomic<unsigned> serial(0);
    int n = snprintf(m_tmp, sizeof(m_tmp), "%s.%d.%u.tmp", m_path, int(getpid()), serial++);
    if (n < 0 || size_t(n) >= sizeof(m_tmp))
        return fail(strerror(ENAMETOOLONG));
    m_fd = ::open(m_tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return fail(strerror(errno));
    // fchmod acts on the descriptor, so the mode is exact whatever the umask did to 0666.
    if (m_set_mode && fchmod(m_fd, m_mode) != 0)
        return fail(strerror(errno));
    return m_fd;
}

int StatusFile::commit()
{
    if (m_fd < 0)
        return fail(strerror(EBADF));
    if (fsync(m_fd) != 0)
        return fail(strerror(errno));
    // m_fd is cleared before close, so after a failed close neither fail nor the destructor closes
    // the descriptor a second time.
    int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0) {
        m_error = strerror(errno);
        unlink(m_tmp);
        return -1;
    }
    // rename replaces the name itself: a link put there meanwhile is replaced, never
    // followed.
    if (rename(m_tmp, m_path) != 0) {
        m_error = strerror(errno);
        unlink(m_tmp);
        return -1;
    }
    return 0;
}

int StatusFile::write(const char* path, const void* data, size_t len, mode_t mode)
{
    StatusFile file(path, mode);
    int fd = file.open();
    const char* p = static_cast<const char*>(data);
    while (fd >= 0 && len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes is turned into EIO so that the loop cannot spin forever.
        if (n <= 0) {
            fd = file.fail(n < 0 ? strerror(errno) : strerror(EIO));
            break;
        }
        p += n;
        len -= size_t(n);
    }
    if (fd < 0 || file.commit() != 0) {
        fprintf(stderr, "StatusFile::write %s: %s\n", path == nullptr ? "(null)" : path, file.error());
        return -1;
    }
    return 0;
}

// A null text with a valid path writes an empty file.
int StatusFile::write(const char* path, const char* text, mode_t mode)
{
    return write(path, text, text == nullptr ? 0 : strlen(text), mode);
}
