/*
 * Notes the inode of the jail's adapter node at attach and interposes ioctl. A call on a
 * descriptor of that node goes to the handler; calls on all other descriptors go to the next
 * definition that dlsym finds.
 */
#include "FuzzI2c.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "FuzzJail.h"
#include "FuzzPlatform.h"

namespace {

ino_t g_device_ino = 0;
FuzzI2c::Handler g_handler = nullptr;

bool is_device(int fd)
{
    struct stat st;
    // An inode of zero means attach has not run, so no descriptor matches.
    return g_device_ino != 0 && fstat(fd, &st) == 0 && st.st_ino == g_device_ino;
}

}  // namespace

void FuzzI2c::attach(const char* device, Handler handler, const char* who)
{
    if (!FuzzJail::write(device, ""))
        FuzzPlatform::fail("%s: cannot make %s\n", who, device);
    struct stat st;
    if (stat(device, &st) != 0)
        FuzzPlatform::fail("%s: no %s\n", who, device);
    g_handler = handler;
    g_device_ino = st.st_ino;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (is_device(fd))
        return request == I2C_RDWR ? g_handler(static_cast<i2c_rdwr_ioctl_data*>(arg)) : 0;
    // Looked up once; the variadic argument is passed on as the single pointer read above.
    static auto real = reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}
