/*
 * Defines system, popen, pclose, settimeofday, usleep and nanosleep in the program so that they
 * take the place of the C library's, and replaces the daemon's tool runners. While an Input object
 * lives, the flag replacing is set. In that time each command line passed to system or popen is
 * checked by safe_command and logged, popen answers with the text given to set_tool_output, clock
 * settings are counted, and sleeps return at once. Outside that time these calls pass to the next
 * definition. The tool runners log, check and answer in both cases. One mutex guards the logs,
 * which are read back through commands, clock_sets and clock_set_to.
 */
#include "FuzzPlatform.h"

#include "vesko_command.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace {

// Read without the mutex by each replacement to choose between recording and passing on.
std::atomic<bool> replacing(false);
std::mutex state_mutex;
std::vector<std::string> command_log;
// Streams handed out by this popen, so that pclose can tell them from the C library's.
std::set<FILE*> tool_streams;
std::string tool_output;
int clock_set_count = 0;
long long clock_set_seconds = 0;

// Taken before main, while standard error is still the one the program started with.
const int report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);

// The daemon's one command line that redirects, with nothing of any input in it.
const char* const FIXED_COMMANDS[] = {"settings get system user_rotation > /var/etc/user_rotation"};

// RTLD_NEXT finds the definition that follows this program's, the C library's.
template <typename F> F next_definition(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The characters a word may hold: letters, digits and _ . / : -, so no quote, expansion,
// redirection or separator can appear.
bool word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '/' || c == ':' || c == '-';
}

bool digits(const char* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return n > 0;
}

void log_command(const char* command)
{
    // An unsafe line aborts the run, and the fuzzer reports it as a crash together with its input.
    if (!FuzzPlatform::safe_command(command))
        FuzzPlatform::fail("unsafe command line reached the shell: [%s]\n", command ? command : "(null)");
    std::lock_guard<std::mutex> lock(state_mutex);
    command_log.push_back(command);
}

} // namespace

// The logs are reset before replacing is set, so each input's counts start at zero.
FuzzPlatform::Input::Input()
{
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        command_log.clear();
        clock_set_count = 0;
        clock_set_seconds = 0;
    }
    replacing.store(true);
}

FuzzPlatform::Input::~Input()
{
    replacing.store(false);
}

void FuzzPlatform::set_tool_output(const std::string& text)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    tool_output = text;
}

std::vector<std::string> FuzzPlatform::commands()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return command_log;
}

int FuzzPlatform::clock_sets()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return clock_set_count;
}

long long FuzzPlatform::clock_set_to()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return clock_set_seconds;
}

// Accepts a fixed line, or words separated by single spaces, each built only of word characters or
// an empty "" argument; for example "ping -c 3 host" passes.
bool FuzzPlatform::safe_command(const char* command)
{
    if (command == nullptr || command[0] == 0)
        return false;
    for (const char* fixed : FIXED_COMMANDS)
        if (strcmp(command, fixed) == 0)
            return true;
    const char* p = command;
    for (;;) {
        const char* word = p;
        // An empty argument, as the resolver command passes its domain.
        if (p[0] == '"' && p[1] == '"' && (p[2] == ' ' || p[2] == 0)) {
            p += 2;
            if (*p == 0)
                return true;
            p++;
            continue;
        }
        while (*p && *p != ' ') {
            if (!word_char(*p))
                return false;
            p++;
        }
        // An empty word comes from two spaces in a row or a trailing space, and it rejects the
        // line.
        size_t n = size_t(p - word);
        if (n == 0)
            return false;
        // A word starting with "-" must be a one-letter option such as -c or a dash and digits
        // such as -4; "-rf" fails both tests and rejects the line.
        if (word[0] == '-') {
            bool option = n == 2 && ((word[1] >= 'a' && word[1] <= 'z') || (word[1] >= 'A' && word[1] <= 'Z'));
            if (!option && !digits(word + 1, n - 1))
                return false;
        }
        if (*p == 0)
            return true;
        p++;
    }
}

void FuzzPlatform::fail(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would need, so a longer message is cut to the
    // 1023 bytes in the buffer.
    if (n > int(sizeof(text)) - 1)
        n = int(sizeof(text)) - 1;
    if (n > 0 && report_fd >= 0)
        write(report_fd, text, size_t(n));
    // Ends the process so the fuzzer keeps the input that led here.
    abort();
}

// The replacements. Being defined in the program, they take the place of the C
// library's for the daemon's code linked into it.

extern "C" int system(const char* command)
{
    if (!replacing.load())
        return next_definition<int (*)(const char*)>("system")(command);
    // As the C library does, a null command asks whether a shell exists.
    if (command == nullptr)
        return 1;
    // The line is only logged, and a status of 0 reports success.
    log_command(command);
    return 0;
}

extern "C" FILE* popen(const char* command, const char* mode)
{
    if (!replacing.load())
        return next_definition<FILE* (*)(const char*, const char*)>("popen")(command, mode);
    log_command(command);
    // Only reading is supported; any other mode fails with EINVAL after the line has been logged.
    if (mode == nullptr || strcmp(mode, "r") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    // The tool's output is written to an anonymous memory file and rewound, so the caller reads it
    // as an ordinary stream; on a short write or a failed seek the descriptor is closed and
    // nullptr returned.
    int fd = memfd_create("tool-output", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE* f = nullptr;
    if (write(fd, tool_output.data(), tool_output.size()) == ssize_t(tool_output.size()) && lseek(fd, 0, SEEK_SET) == 0)
        f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    tool_streams.insert(f);
    return f;
}

extern "C" int pclose(FILE* stream)
{
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        auto it = tool_streams.find(stream);
        if (it != tool_streams.end()) {
            tool_streams.erase(it);
            // fclose closes the memory file's descriptor as well.
            fclose(stream);
            return 0;
        }
    }
    // Any other stream came from the C library's popen.
    return next_definition<int (*)(FILE*)>("pclose")(stream);
}

// The daemon's runner of platform tools with a deadline, replaced as a whole: a fuzz
// program never starts a tool. The daemon's library member that defines both is then
// not linked at all.
int vesko_system(const char* cmd, int)
{
    log_command(cmd);
    return 0;
}

// Copies at most size - 1 bytes and terminates them: with size 8 and 20 bytes of output, 7 bytes
// are copied and 7 returned.
int vesko_popen_read(const char* cmd, int, char* out, size_t size)
{
    log_command(cmd);
    if (size == 0)
        return 0;
    std::lock_guard<std::mutex> lock(state_mutex);
    size_t kept = std::min(tool_output.size(), size - 1);
    memcpy(out, tool_output.data(), kept);
    out[kept] = 0;
    return int(kept);
}

// Calls line once for each newline-separated line, each cut to size - 1 characters. It returns 1
// as soon as line returns true, and 0 after the last line; a size of 0 calls nothing.
int vesko_popen_lines(const char* cmd, int, size_t size, bool (*line)(const char* text, void* ctx), void* ctx)
{
    log_command(cmd);
    std::string output;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        // Copied so that line runs without the mutex held.
        output = tool_output;
    }
    size_t start = 0;
    while (size > 0 && start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string text = output.substr(start, std::min(end - start, size - 1));
        if (line(text.c_str(), ctx))
            return 1;
        start = end + 1;
    }
    return 0;
}

extern "C" int settimeofday(const struct timeval* tv, const struct timezone* tz) noexcept
{
    if (!replacing.load())
        return next_definition<int (*)(const struct timeval*, const struct timezone*)>("settimeofday")(tv, tz);
    std::lock_guard<std::mutex> lock(state_mutex);
    clock_set_count++;
    // A null tv still counts as a setting but leaves the recorded seconds as they were.
    if (tv)
        clock_set_seconds = tv->tv_sec;
    return 0;
}

extern "C" int usleep(useconds_t usec)
{
    if (!replacing.load())
        return next_definition<int (*)(useconds_t)>("usleep")(usec);
    return 0;
}

extern "C" int nanosleep(const struct timespec* request, struct timespec* remain)
{
    if (!replacing.load())
        return next_definition<int (*)(const struct timespec*, struct timespec*)>("nanosleep")(request, remain);
    // The whole sleep counts as done, so no time remains.
    if (remain != nullptr)
        *remain = timespec{0, 0};
    return 0;
}
