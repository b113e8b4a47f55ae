/*
 * Runs one simulator program in a child process, with its standard output and error merged into
 * one pipe that a reader thread appends to a mutex-guarded string. Tests poll that text with
 * wait_output, feed lines to the child's input with type when keep_stdin was set, and reap it with
 * finish. The destructor kills and reaps a child that was never reaped, then joins the reader.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// One run of a program of the simulator, its output collected as it comes.
class SimRun {
public:
    // Generous: a loaded machine starts the sandbox and the daemon slowly.
    enum { TIMEOUT_MS = 120000 };

    SimRun(const std::vector<std::string>& argv, bool keep_stdin = false)
    {
        int out[2], in[2];
        // If a pipe cannot be made, m_pid stays -1, no reader starts and the output stays empty.
        if (pipe2(out, O_CLOEXEC) < 0 || pipe2(in, O_CLOEXEC) < 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // Standard output and error share one pipe, so their lines interleave in the order the
            // child wrote them.
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            // argv[0] must be a path, since execv does not search PATH; 127 reports an exec that
            // failed.
            execv(args[0], args.data());
            _exit(127);
        }
        // The parent closes the child's ends so that the reader sees end of file once the child
        // closes its output.
        close(out[1]);
        close(in[0]);
        m_out = out[0];
        m_in = in[1];
        // Without keep_stdin the child reads end of file at once.
        if (!keep_stdin) {
            close(m_in);
            m_in = -1;
        }
        m_reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(m_out, buf, sizeof(buf))) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_text.append(buf, size_t(n));
            }
        });
    }

    ~SimRun()
    {
        if (m_pid > 0 && m_status < 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0)
            close(m_in);
        if (m_reader.joinable())
            m_reader.join();
        if (m_out >= 0)
            close(m_out);
    }

    pid_t pid() const { return m_pid; }

    std::string output()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

    bool wait_output(const std::string& text, int timeout_ms = TIMEOUT_MS)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (output().find(text) != std::string::npos)
                return true;
            // Once the child has been reaped, the text is checked one last time and the wait ends
            // without running out the timeout.
            if (m_status >= 0 || waitpid(m_pid, &m_status, WNOHANG) == m_pid)
                return output().find(text) != std::string::npos;
            usleep(20000);
        }
        return false;
    }

    void type(const std::string& line)
    {
        std::string l = line + "\n";
        // Needs keep_stdin and no close_input before, or m_in is -1 and the write fails.
        ASSERT_EQ(write(m_in, l.data(), l.size()), ssize_t(l.size()));
    }

    void close_input()
    {
        close(m_in);
        m_in = -1;
    }

    // The exit code, or -1 when it did not end in time (it is then killed).
    int finish(int timeout_ms = TIMEOUT_MS)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (m_status < 0 && std::chrono::steady_clock::now() < until) {
            if (waitpid(m_pid, &m_status, WNOHANG) == m_pid)
                break;
            usleep(20000);
        }
        if (m_status < 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &m_status, 0);
            m_reader.join();
            return -1;
        }
        m_reader.join();
        // A child killed by a signal reports 128 plus its number: SIGSEGV (11) gives 139.
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
    int m_out = -1;
    int m_in = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::string m_text;
};
