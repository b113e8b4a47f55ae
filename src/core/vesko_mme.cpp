/*
 * Manages the power-line bridge through its external tool. mme_get_mac runs the tool's version
 * query at the local management address and takes the bridge's MAC from its report. mme_set checks
 * the value, fetches that MAC, builds the line with mme_command and runs it. Every text that
 * enters the command line must first pass the vesko_text form checks.
 */
#include "vesko_mme.h"

#include <stdio.h>
#include <string.h>

#include "vesko_command.h"
#include "vesko_text.h"

int mme_get_mac(char* mac)
{
    if (mac == nullptr)
        return -1;
    char out[MME_OUTPUT_SIZE];
    // VESKO_COMMAND_FAILED means the tool never started and is reported as -2; any other negative
    // result counts as no answer (-1).
    int n = vesko_popen_read(MME_TOOL " eth0 " MME_LOCAL_MAC " version", MME_LIMIT_MS, out, sizeof(out));
    if (n == VESKO_COMMAND_FAILED)
        return -2;
    if (n < 0)
        return -1;

    for (const char* p = out; *p;) {
        size_t length = strcspn(p, "\n");
        // next skips the newline, or stays on the terminator after the last line, which ends the
        // loop.
        const char* next = p[length] ? p + length + 1 : p + length;
        // Only the first MME_LINE_SIZE - 1 characters of a longer line count; the rest
        // is no line of its own.
        char line[MME_LINE_SIZE];
        if (length > sizeof(line) - 1)
            length = sizeof(line) - 1;
        memcpy(line, p, length);
        line[length] = 0;
        p = next;
        // The line end is no part of the MAC text: it would split a command line.
        line[strcspn(line, "\r\n")] = 0;
        char text[MME_LINE_SIZE];
        // A line such as "Get mac 00:11:22:33:44:55" yields the text up to the first blank; lines
        // of other forms are skipped.
        if (sscanf(line, "Get mac %255[^ ]", text) != 1)
            continue;
        // The first matching line decides: a text of MME_MAC_SIZE (32) or more characters gives -1
        // at once, and later lines are not tried.
        if (strlen(text) >= MME_MAC_SIZE) {
            fprintf(stderr, "mme_get_mac mac too long\n");
            return -1;
        }
        strcpy(mac, text);
        fprintf(stderr, "MME Get MAC %s\n", mac);
        return 0;
    }
    return -1;
}

bool mme_value_ok(const char* op, const char* value)
{
    if (op == nullptr)
        return false;
    if (strcmp(op, "set_mac") == 0)
        return vesko_text_is_mac(value);
    if (strcmp(op, "set_nmk") == 0)
        return vesko_text_is_hex(value, MME_KEY_MAX);
    return false;
}

int mme_command(char* cmd, size_t size, const char* op, const char* mac, const char* value)
{
    // The MAC and the value are checked here as well as in mme_set, because both go unquoted into
    // the command line.
    if (cmd == nullptr || !vesko_text_is_mac(mac) || !mme_value_ok(op, value))
        return -1;
    int n = snprintf(cmd, size, MME_TOOL " eth0 %s %s %s", mac, op, value);
    // A cut-off line (n >= size) is refused rather than run in part.
    if (n < 0 || size_t(n) >= size)
        return -1;
    return n;
}

int mme_set(const char* op, const char* value)
{
    if (!mme_value_ok(op, value)) {
        fprintf(stderr, "mme_set %s refused\n", op ? op : "");
        return -1;
    }
    char mac[MME_MAC_SIZE];
    // Both failures of mme_get_mac, -1 and -2, become -2 here.
    if (mme_get_mac(mac) != 0)
        return -2;
    char cmd[MME_CMD_SIZE];
    if (mme_command(cmd, sizeof(cmd), op, mac, value) < 0) {
        fprintf(stderr, "mme_set bridge mac refused\n");
        return -3;
    }
    fprintf(stderr, "%s\n", cmd);
    // The tool's own result is not looked at, so 0 means only that the command was run.
    vesko_system(cmd, MME_LIMIT_MS);
    return 0;
}
