#include "__sys_tp.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "StatusFile.h"
#include "vesko_command.h"

namespace {

const char PANEL_NAME_FILE[] = "/sys/class/input/event2/device/name";
const char PANEL_NS2009[] = "NS2009";
const char PANEL_NS2009_DEVICE[] = "/dev/input/event2";
const char PANEL_OTHER_DEVICE[] = "/dev/input/event3";

const char POINTERCAL[] = "/data/pointercal";
const char POINTERCAL_FACTORY[] = "/vesko/bin/pointercal";
// Longer than any calibration line.
const size_t POINTERCAL_MAX = 4096;
// A calibration file of this size or less holds no calibration.
const size_t POINTERCAL_MIN = 48;

// A stroke this long, this wide along one axis and this narrow across it.
const int64_t STROKE_MIN_MS = 1000;
const int64_t STROKE_LONG = 3000;
const int64_t STROKE_NARROW = 200;
const int STROKE_MIN_START = 100000;
const int STROKE_MAX_START = 0;

// sync writes back everything the platform has cached.
const int SYNC_LIMIT_MS = 30000;
// The activity manager starts a virtual machine of its own.
const int AM_LIMIT_MS = 10000;
// A device that has gone away reads as an error at once; the watcher waits this long
// before it reads again instead of spinning.
const useconds_t READ_PAUSE_US = 100000;

// The event's time in milliseconds, its seconds kept within a quarter of the range so
// that the difference of any two cannot overflow.
int64_t event_ms(const struct input_event& ev)
{
    const int64_t limit = INT64_MAX / 1000 / 4;
    int64_t sec = int64_t(ev.input_event_sec);
    int64_t usec = int64_t(ev.input_event_usec);
    if (sec > limit)
        sec = limit;
    if (sec < -limit)
        sec = -limit;
    return sec * 1000 + usec / 1000;
}

} // namespace

__sys_tp::__sys_tp() : m_fd(-1) {}

__sys_tp::~__sys_tp()
{
    if (m_fd >= 0)
        close(m_fd);
}

const char* __sys_tp::device()
{
    FILE* f = fopen(PANEL_NAME_FILE, "r");
    if (f == nullptr)
        return PANEL_OTHER_DEVICE;
    char word[64];
    bool ns2009 = fscanf(f, "%63s", word) == 1 && strcmp(word, PANEL_NS2009) == 0;
    fclose(f);
    return ns2009 ? PANEL_NS2009_DEVICE : PANEL_OTHER_DEVICE;
}

void __sys_tp::pointercal()
{
    FILE* f = fopen(POINTERCAL, "r");
    if (f != nullptr) {
        char head[POINTERCAL_MIN + 1];
        size_t n = fread(head, 1, sizeof(head), f);
        fclose(f);
        if (n > POINTERCAL_MIN)
            return;
    }
    // The factory copy is a line of numbers; anything that does not fit is no
    // calibration.
    char text[POINTERCAL_MAX];
    f = fopen(POINTERCAL_FACTORY, "r");
    if (f == nullptr)
        return;
    size_t n = fread(text, 1, sizeof(text), f);
    fclose(f);
    if (n == sizeof(text)) {
        fprintf(stderr, "__sys_tp::pointercal %s too long\n", POINTERCAL_FACTORY);
        return;
    }
    if (StatusFile::write(POINTERCAL, text, n, SYS_STATUS_FILE_MODE) == 0)
        vesko_system("sync", SYNC_LIMIT_MS);
}

void __sys_tp::stroke_reset(tp_stroke* s)
{
    s->min_x = STROKE_MIN_START;
    s->min_y = STROKE_MIN_START;
    s->max_x = STROKE_MAX_START;
    s->max_y = STROKE_MAX_START;
    s->started = false;
    s->start_ms = 0;
}

int __sys_tp::stroke(tp_stroke* s, const struct input_event& ev)
{
    if (ev.type == EV_SYN) {
        if (s->x_seen && s->y_seen) {
            if (s->x < s->min_x)
                s->min_x = s->x;
            if (s->x > s->max_x)
                s->max_x = s->x;
            if (s->y < s->min_y)
                s->min_y = s->y;
            if (s->y > s->max_y)
                s->max_y = s->y;
        }
        s->x_seen = false;
        s->y_seen = false;
        return 0;
    }
    if (ev.type != EV_ABS)
        return 0;
    switch (ev.code) {
    case ABS_MT_POSITION_X:
        s->x = ev.value;
        s->x_seen = true;
        if (!s->started) {
            s->started = true;
            s->start_ms = event_ms(ev);
        }
        return 0;
    case ABS_MT_POSITION_Y:
        s->y = ev.value;
        s->y_seen = true;
        return 0;
    case ABS_MT_TOUCH_MAJOR:
        break;
    default:
        return 0;
    }
    s->major = ev.value;
    if (ev.value != 0)
        return 0;
    int opened = 0;
    // The spans in 64 bits: positions are whatever the panel reports.
    int64_t dx = int64_t(s->max_x) - s->min_x;
    int64_t dy = int64_t(s->max_y) - s->min_y;
    bool straight = (dx > STROKE_LONG && dy < STROKE_NARROW) || (dx < STROKE_NARROW && dy > STROKE_LONG);
    if (s->started && llabs(event_ms(ev) - s->start_ms) > STROKE_MIN_MS && straight) {
        vesko_system("am start -n " TP_CALIBRATION_ACTIVITY, AM_LIMIT_MS);
        opened = 1;
    }
    stroke_reset(s);
    return opened;
}

void __sys_tp::process()
{
    pointercal();
    tp_stroke s;
    memset(&s, 0, sizeof(s));
    stroke_reset(&s);
    for (;;) {
        struct input_event ev;
        ssize_t n = read(m_fd, &ev, sizeof(ev));
        if (n == ssize_t(sizeof(ev))) {
            stroke(&s, ev);
            continue;
        }
        if (n <= 0 && !(n < 0 && errno == EINTR))
            usleep(READ_PAUSE_US);
    }
}

void* __sys_tp::thread(void* arg)
{
    static_cast<__sys_tp*>(arg)->process();
    return nullptr;
}

int __sys_tp::start()
{
    m_fd = open(device(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return -1;
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, thread, this);
    if (rc != 0) {
        errno = rc;
        perror("__sys_tp::start pthread_create");
        close(m_fd);
        m_fd = -1;
        return -1;
    }
    pthread_setname_np(tid, "sys_tp");
    pthread_detach(tid);
    return 0;
}
