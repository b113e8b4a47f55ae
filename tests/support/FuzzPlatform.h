#pragma once

#include <string>
#include <vector>

// The calls through which the daemon's code acts on the machine, replaced in a fuzz
// program while an input runs (on any thread: the bus handlers run on the bus's own):
//
// - system, popen and the daemon's runner of tools with a deadline (vesko_system,
//   vesko_popen_read) run nothing: each command line is checked (safe_command) and
//   logged, a run reports success, and the output read is the tool output set here;
// - settimeofday is logged and leaves the clock alone;
// - usleep and nanosleep return at once, so no input waits out the pauses between
//   frames or the answer waits of the server link.
//
// Outside an input, libFuzzer's own use of these calls goes to the C library.
class FuzzPlatform {
public:
    // Replacement is on while an object lives; each input starts with empty logs.
    class Input {
    public:
        Input();
        ~Input();
        Input(const Input&) = delete;
        Input& operator=(const Input&) = delete;
    };

    static void set_tool_output(const std::string& text);
    static std::vector<std::string> commands();
    static int clock_sets();
    // The seconds of the time the clock was last set to in this input.
    static long long clock_set_to();

    // A command line that no fuzz input can have steered: words of letters, digits and
    // "_./:-" or an empty argument "" separated by single blanks, options only as a dash
    // and one letter or as a negative number, or exactly one of the daemon's fixed lines
    // with a redirection.
    static bool safe_command(const char* command);

    // Reports a broken expectation on the standard error the program started with (a
    // fuzzer may close its own) and aborts, so that libFuzzer keeps the input.
    [[noreturn]] static void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
