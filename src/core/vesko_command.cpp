#include "vesko_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// Longest pause between two looks at a tool that writes nothing: a tool that ends is
// noticed at most this late.
const int POLL_MAX_MS = 20;

int64_t command_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void command_sleep_ms(int64_t ms)
{
    timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// "/bin/sh -c cmd" in a process group of its own (so that it can be ended with all it
// started), with no signal blocked, its standard output on out_fd when that is not
// negative.
pid_t command_start(const char* who, const char* cmd, int out_fd)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        fprintf(stderr, "%s %s: %s\n", who, cmd, strerror(rc));
        return -1;
    }
    return pid;
}

// command_start with the tool's standard output on a pipe; *read_fd is the pipe's read
// end when a pid is returned.
pid_t command_start_piped(const char* who, const char* cmd, int* read_fd)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) {
        fprintf(stderr, "%s %s: %s\n", who, cmd, strerror(errno));
        return -1;
    }
    pid_t pid = command_start(who, cmd, pipefd[1]);
    close(pipefd[1]);
    if (pid < 0)
        close(pipefd[0]);
    else
        *read_fd = pipefd[0];
    return pid;
}

// Reads the tool's output as it comes until the deadline: the number of bytes read, 0
// at the end of the output (or on a read error), -1 once the deadline has passed.
ssize_t command_read(int fd, int64_t deadline, char* buf, size_t size)
{
    for (;;) {
        int64_t left = deadline - command_now_ms();
        if (left <= 0)
            return -1;
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, int(left));
        if (ready < 0 && errno != EINTR)
            return 0;
        if (ready <= 0)
            continue;
        ssize_t n = read(fd, buf, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : n;
    }
}

// Ends the tool's process group and reaps the tool.
int command_end(const char* who, const char* cmd, pid_t pid, int limit_ms)
{
    if (kill(-pid, SIGKILL) < 0)
        kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    fprintf(stderr, "%s %s ended after %d ms\n", who, cmd, limit_ms);
    return VESKO_COMMAND_ENDED;
}

// The tool's wait status once it exits before deadline; ended otherwise. waitpid has
// no time limit (and the boards' kernels have no process descriptors to poll), so
// the tool is looked at in growing steps.
int command_wait(const char* who, const char* cmd, pid_t pid, int64_t deadline, int limit_ms)
{
    int64_t step = 1;
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return VESKO_COMMAND_FAILED;
        int64_t left = deadline - command_now_ms();
        if (left <= 0)
            return command_end(who, cmd, pid, limit_ms);
        command_sleep_ms(step < left ? step : left);
        if (step < POLL_MAX_MS)
            step *= 2;
    }
}

} // namespace

int vesko_system(const char* cmd, int limit_ms)
{
    if (cmd == nullptr)
        return VESKO_COMMAND_FAILED;
    int64_t deadline = command_now_ms() + limit_ms;
    pid_t pid = command_start("vesko_system", cmd, -1);
    if (pid < 0)
        return VESKO_COMMAND_FAILED;
    return command_wait("vesko_system", cmd, pid, deadline, limit_ms);
}

int vesko_popen_read(const char* cmd, int limit_ms, char* out, size_t size)
{
    const char* who = "vesko_popen_read";
    if (cmd == nullptr || out == nullptr || size == 0)
        return VESKO_COMMAND_FAILED;
    out[0] = 0;
    int64_t deadline = command_now_ms() + limit_ms;
    int fd = -1;
    pid_t pid = command_start_piped(who, cmd, &fd);
    if (pid < 0)
        return VESKO_COMMAND_FAILED;
    size_t kept = 0;
    char chunk[512];
    ssize_t n;
    while ((n = command_read(fd, deadline, chunk, sizeof(chunk))) > 0) {
        size_t take = size - 1 - kept;
        if (take > size_t(n))
            take = size_t(n);
        memcpy(out + kept, chunk, take);
        kept += take;
    }
    close(fd);
    out[kept] = 0;
    if (n < 0)
        return command_end(who, cmd, pid, limit_ms);
    int status = command_wait(who, cmd, pid, deadline, limit_ms);
    return status == VESKO_COMMAND_ENDED || status == VESKO_COMMAND_FAILED ? status : int(kept);
}

int vesko_popen_lines(const char* cmd, int limit_ms, size_t size, bool (*line)(const char* text, void* ctx),
                      void* ctx)
{
    const char* who = "vesko_popen_lines";
    if (cmd == nullptr || line == nullptr || size == 0)
        return VESKO_COMMAND_FAILED;
    int64_t deadline = command_now_ms() + limit_ms;
    int fd = -1;
    pid_t pid = command_start_piped(who, cmd, &fd);
    if (pid < 0)
        return VESKO_COMMAND_FAILED;
    char text[512];
    if (size > sizeof(text))
        size = sizeof(text);
    size_t kept = 0;
    bool taken = false;
    bool timed_out = false;
    while (!taken) {
        char chunk[512];
        ssize_t n = command_read(fd, deadline, chunk, sizeof(chunk));
        if (n < 0) {
            timed_out = true;
            break;
        }
        if (n == 0) {
            // A last line without its line end still counts.
            if (kept > 0) {
                text[kept] = 0;
                taken = line(text, ctx);
            }
            break;
        }
        for (ssize_t i = 0; i < n && !taken; i++) {
            if (chunk[i] == '\n') {
                text[kept] = 0;
                kept = 0;
                taken = line(text, ctx);
            } else if (kept < size - 1) {
                text[kept++] = chunk[i];
            }
        }
    }
    close(fd);
    int status = timed_out ? command_end(who, cmd, pid, limit_ms) : command_wait(who, cmd, pid, deadline, limit_ms);
    if (taken)
        return 1;
    return status == VESKO_COMMAND_ENDED || status == VESKO_COMMAND_FAILED ? status : 0;
}
