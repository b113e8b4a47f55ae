// The front panel: vesko-sim --panel serves a page on this machine's 127.0.0.1, and
// Debian's headless Chromium opens it, presses keys and buttons, presents a card and
// takes a screenshot of each profile, which is kept in the build tree and read back.

#include <gtest/gtest.h>

#include <ftw.h>
#include <poll.h>
#include <png.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "Posix.h"
#include "SimRun.h"

namespace {

using nlohmann::json;

const std::string kSim = std::string(VSIM_BINARY_DIR) + "/sim/vesko-sim";
const std::string kArtifacts = std::string(VSIM_BINARY_DIR) + "/tests/artifacts";
const char kChromium[] = "/usr/bin/chromium";
const int kStartMs = 120000;  // a loaded machine starts the sandbox and the daemon slowly
const int kActionMs = 30000;  // from a click to its line on the page
// The page's size in the screenshots, and its lamp colours (panel.css).
const int kWidth = 1200, kHeight = 1400;
struct Rgb {
    int r, g, b;
};
const Rgb kOn = {0x2e, 0x7d, 0x32}, kOff = {0x9e, 0x9e, 0x9e}, kUnset = {0xe0, 0xe0, 0xe0};
const Rgb kTraceBackground = {0x10, 0x20, 0x27};

std::string temp_path(const std::string& name)
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && dir[0] ? dir : "/tmp") + "/PanelTest." + std::to_string(getpid()) + "." + name;
}

void remove_tree(const std::string& dir)
{
    nftw(dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// The port of the panel that a starting simulator announces.
int panel_port(SimRun& run)
{
    const std::string marker = "front panel: http://127.0.0.1:";
    if (!run.wait_output(marker, kStartMs))
        return -1;
    std::string out = run.output();
    return atoi(out.c_str() + out.find(marker) + marker.size());
}

// A simulator with the panel on a free port, running a script whose expect lines wait
// for what the page's actions should make the daemon do.
struct PanelSim {
    std::string script_path = temp_path("script");
    std::unique_ptr<SimRun> run;
    int port = -1;

    PanelSim(const std::string& profile, const std::string& script)
    {
        if (!vsim::write_file(script_path, script, 0644))
            return;
        run.reset(new SimRun({kSim, "--profile", profile, "--panel", "0", "--script", script_path, "--pid-file",
                              temp_path("pid")}));
        port = panel_port(*run);
    }
    ~PanelSim() { unlink(script_path.c_str()); }
};

// Headless Chromium driven over the DevTools protocol on a pair of pipes (its fds 3
// and 4: JSON messages, each ended by a NUL byte). It runs without a sandbox of its
// own when this test runs as root (CI), and resolves no names: it reaches only the
// panel at 127.0.0.1.
class Browser {
public:
    Browser()
    {
        m_dir = temp_path("chromium");
        if (mkdir(m_dir.c_str(), 0700) < 0)
            return;
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) < 0 || pipe2(from, O_CLOEXEC) < 0)
            return;
        std::vector<std::string> argv = {kChromium, "--headless", "--remote-debugging-pipe",
                                         "--user-data-dir=" + m_dir, "--no-first-run", "--no-default-browser-check",
                                         "--disable-gpu", "--disable-extensions", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync", "--mute-audio",
                                         "--hide-scrollbars", "--force-device-scale-factor=1",
                                         "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", "--window-size=1200,1400",
                                         "about:blank"};
        if (geteuid() == 0)
            argv.insert(argv.begin() + 1, "--no-sandbox");
        m_pid = fork();
        if (m_pid == 0) {
            // Its ends of the pipes at 3 and 4, as the protocol wants them.
            int in = fcntl(to[0], F_DUPFD, 10), out = fcntl(from[1], F_DUPFD, 10);
            dup2(in, 3);
            dup2(out, 4);
            int devnull = ::open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            setenv("HOME", m_dir.c_str(), 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        m_to = to[1];
        m_from = from[0];
    }

    ~Browser()
    {
        if (m_pid > 0) {
            call("Browser.close", json::object(), false, 5000);
            if (!exited(10000)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        if (m_to >= 0)
            close(m_to);
        if (m_from >= 0)
            close(m_from);
        remove_tree(m_dir);
    }

    bool ok() const { return m_pid > 0; }

    // Opens url in a new tab of the given size and talks to it from then on.
    bool open(const std::string& url)
    {
        json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
        if (!target.contains("targetId"))
            return false;
        json attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
        if (!attached.contains("sessionId"))
            return false;
        m_session = attached["sessionId"].get<std::string>();
        call("Emulation.setDeviceMetricsOverride",
             {{"width", kWidth}, {"height", kHeight}, {"deviceScaleFactor", 1}, {"mobile", false}});
        call("Page.enable", json::object());
        m_events.clear();
        if (!call("Page.navigate", {{"url", url}}).contains("frameId"))
            return false;
        // Until the page has loaded, an expression would run in the blank one before it.
        return wait_event("Page.loadEventFired", kActionMs);
    }

    // The value of a JavaScript expression in the page (a promise is awaited).
    json eval(const std::string& expression, int timeout_ms = kActionMs)
    {
        json r = call("Runtime.evaluate",
                      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, true, timeout_ms);
        if (!r.contains("result") || r.contains("exceptionDetails"))
            return json();
        return r["result"].value("value", json());
    }

    // Waits until a JavaScript condition holds in the page; the page checks it each
    // time its document changes.
    bool wait_for(const std::string& condition, int timeout_ms = kActionMs)
    {
        std::string js = "new Promise((done) => {"
                         "  const holds = () => { try { return !!(" +
                         condition +
                         "); } catch (e) { return false; } };"
                         "  if (holds()) return done(true);"
                         "  const o = new MutationObserver(() => { if (holds()) { o.disconnect(); done(true); } });"
                         "  o.observe(document, {subtree: true, childList: true, attributes: true,"
                         "                       characterData: true});"
                         "  setTimeout(() => { o.disconnect(); done(holds()); }, " +
                         std::to_string(timeout_ms) + ");})";
        return eval(js, timeout_ms + 5000) == json(true);
    }

    // Clicks the element the CSS selector finds; false when there is none.
    bool click(const std::string& selector)
    {
        return eval("(() => { const e = document.querySelector(" + json(selector).dump() +
                    "); if (!e) return false; e.click(); return true; })()") == json(true);
    }

    bool fill(const std::string& selector, const std::string& value)
    {
        return eval("(() => { const e = document.querySelector(" + json(selector).dump() +
                    "); if (!e) return false; e.value = " + json(value).dump() + "; return true; })()") == json(true);
    }

    // The centre of the element the selector finds, in page pixels.
    bool centre(const std::string& selector, int* x, int* y)
    {
        json c = eval("(() => { const r = document.querySelector(" + json(selector).dump() +
                      ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
        if (!c.is_array() || c.size() != 2)
            return false;
        *x = c[0].get<int>();
        *y = c[1].get<int>();
        return true;
    }

    // The visible page as PNG bytes.
    std::vector<uint8_t> screenshot()
    {
        json r = call("Page.captureScreenshot", {{"format", "png"}});
        if (!r.contains("data"))
            return {};
        std::string b64 = r["data"].get<std::string>();
        std::vector<uint8_t> png(b64.size() / 4 * 3 + 3);
        int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
        if (n < 0)
            return {};
        size_t pad = b64.size() >= 2 ? (b64[b64.size() - 1] == '=') + (b64[b64.size() - 2] == '=') : 0;
        png.resize(size_t(n) - pad);
        return png;
    }

private:
    // Reads what the browser has sent, up to the deadline; false when nothing came.
    bool receive(std::chrono::steady_clock::time_point until)
    {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        pollfd p = {m_from, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char buf[65536];
        ssize_t n = read(m_from, buf, sizeof(buf));
        if (n <= 0)
            return false;
        m_in.append(buf, size_t(n));
        return true;
    }

    // The next whole message received, or null.
    json next_message()
    {
        size_t end = m_in.find('\0');
        if (end == std::string::npos)
            return json();
        json m = json::parse(m_in.substr(0, end), nullptr, false);
        m_in.erase(0, end + 1);
        return m.is_object() ? m : json::object();
    }

    // Waits for an event of the page (one that came during a command counts).
    bool wait_event(const std::string& method, int timeout_ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            for (const json& e : m_events)
                if (e.value("method", "") == method)
                    return true;
            m_events.clear();
            json m;
            while (!(m = next_message()).is_null())
                if (m.contains("method"))
                    m_events.push_back(m);
            if (m_events.empty() && !receive(until))
                return false;
        }
    }

    // Sends a command (to the page's session or to the browser) and waits for its
    // answer; events that arrive meanwhile are kept for wait_event.
    json call(const std::string& method, const json& params, bool in_page = true, int timeout_ms = kActionMs)
    {
        if (m_to < 0)
            return json();
        int id = ++m_id;
        json msg = {{"id", id}, {"method", method}, {"params", params}};
        if (in_page)
            msg["sessionId"] = m_session;
        std::string text = msg.dump();
        text += '\0';
        if (write(m_to, text.data(), text.size()) != ssize_t(text.size()))
            return json();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            json m;
            while (!(m = next_message()).is_null()) {
                if (m.value("id", 0) == id)
                    return m.contains("result") ? m["result"] : json();
                if (m.contains("method"))
                    m_events.push_back(m);
            }
            if (!receive(until))
                return json();
        }
    }

    bool exited(int timeout_ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                return true;
            usleep(50000);
        }
        return false;
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    int m_id = 0;
    std::string m_in;
    std::vector<json> m_events;
    std::string m_session;
};

// A decoded screenshot.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;

    bool decode(const std::vector<uint8_t>& png)
    {
        png_image image;
        memset(&image, 0, sizeof(image));
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
            return false;
        image.format = PNG_FORMAT_RGB;
        rgb.resize(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
            return false;
        width = int(image.width);
        height = int(image.height);
        return true;
    }

    ::testing::AssertionResult shows(int x, int y, Rgb want, const std::string& what) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return ::testing::AssertionFailure() << what << " at " << x << "," << y << " is outside the screenshot";
        const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
        if (p[0] == want.r && p[1] == want.g && p[2] == want.b)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << what << " at " << x << "," << y << " is rgb(" << int(p[0]) << ","
                                             << int(p[1]) << "," << int(p[2]) << "), not rgb(" << want.r << ","
                                             << want.g << "," << want.b << ")";
    }
};

// Takes the screenshot, keeps it as tests/artifacts/panel-<name>.png in the build tree,
// and decodes the file as kept.
void keep_screenshot(Browser& browser, const std::string& name, Image* image)
{
    std::vector<uint8_t> png = browser.screenshot();
    ASSERT_FALSE(png.empty()) << "no screenshot";
    mkdir(kArtifacts.c_str(), 0755);
    std::string path = kArtifacts + "/panel-" + name + ".png";
    ASSERT_TRUE(vsim::write_file(path, std::string(png.begin(), png.end()), 0644)) << path;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<uint8_t> kept(png.size() + 1);
    size_t n = fread(kept.data(), 1, kept.size(), f);
    fclose(f);
    kept.resize(n);
    ASSERT_TRUE(image->decode(kept)) << path << " is not a PNG image";
    EXPECT_EQ(image->width, kWidth);
    EXPECT_EQ(image->height, kHeight);
}

// The pixel at the centre of an element in the screenshot is a colour.
void expect_colour(Browser& browser, const Image& image, const std::string& selector, Rgb want)
{
    int x, y;
    ASSERT_TRUE(browser.centre(selector, &x, &y)) << selector;
    EXPECT_TRUE(image.shows(x, y, want, selector));
}

// The same for each element and its colour.
void expect_colours(Browser& browser, const Image& image, const std::vector<std::pair<std::string, Rgb>>& dots)
{
    for (const auto& dot : dots)
        expect_colour(browser, image, dot.first, dot.second);
}

// A line of the page's trace holds the text; the script's own lines (the expect lines
// that wait for the same text) do not count.
std::string in_trace(const std::string& text)
{
    return "[...document.querySelectorAll('#trace div')].some((d) => !d.textContent.includes(' script  ') && "
           "d.textContent.includes(" +
           json(text).dump() + "))";
}

bool can_run()
{
    return access(kChromium, X_OK) == 0;
}

// The browser shows the simulator's panel for this profile, and the daemon talks to
// the MCU.
void open_panel(Browser& browser, const PanelSim& sim, const std::string& profile)
{
    ASSERT_TRUE(browser.ok());
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(sim.port) + "/")) << sim.run->output();
    ASSERT_TRUE(browser.wait_for("document.body.dataset.profile === '" + profile + "'", kStartMs))
        << sim.run->output();
    ASSERT_TRUE(browser.wait_for(in_trace("ready: the daemon talks to the MCU"), kStartMs)) << sim.run->output();
}

}  // namespace

// A person at the door station's panel: key 5, a card, the door opened, an alarm zone
// wired to the processor, a phone unlocking at the Bluetooth module, a text message
// from the building server; each reaches the daemon (the script's expect lines and the
// page's own trace show it) and the panel shows the open lock and the lock board's
// channel as the daemon commanded it.
TEST(Panel, DoorStationInTheBrowser)
{
    if (getenv("VSIM_QEMU_USER"))
        GTEST_SKIP() << "a cross build's programs cannot start the simulator";
    ASSERT_TRUE(can_run()) << kChromium << " is missing (scripts/setup installs it)";
    PanelSim sim("door", "expect ready 60000\n"
                         "expect \"bus     -> /ui/w350/key data=5\" 120000\n"
                         "expect \"bus     -> /ui/w350/card data=1780797 auth=1\" 120000\n"
                         "expect \"mcu     -> MCU_D_LOCK on\" 120000\n"
                         "expect \"rs485   -> lock board EACC_LOCK channel 0 on\" 120000\n"
                         "expect \"/security/io mcu=1 io0=16 io1=16 io2=16 io3=1 io4=16\" 120000\n"
                         "expect \"bus     -> /ui/w350/unlock from=wx build=3 unit=2 room=501\" 120000\n"
                         "expect \"bus     -> /apps/center/text type=0\" 120000\n");
    ASSERT_GT(sim.port, 0) << sim.run->output();
    Browser browser;
    ASSERT_NO_FATAL_FAILURE(open_panel(browser, sim, "door"));

    ASSERT_TRUE(browser.click("[data-key='5']"));
    EXPECT_TRUE(browser.wait_for(in_trace("mcu     <- MCU_D_KEY key 5")));
    EXPECT_TRUE(browser.wait_for(in_trace("bus     -> /ui/w350/key data=5"))) << sim.run->output();

    ASSERT_TRUE(browser.fill("#card-uid", "3D2C1B0A"));
    ASSERT_TRUE(browser.click("#card-present"));
    EXPECT_TRUE(browser.wait_for(in_trace("bus     -> /ui/w350/card data=1780797 auth=1"))) << sim.run->output();
    ASSERT_TRUE(browser.click("#card-lift"));

    ASSERT_TRUE(browser.click("#door-open"));
    EXPECT_TRUE(browser.wait_for("document.querySelector('[data-name=lock]').dataset.state === 'on'"))
        << sim.run->output();
    EXPECT_TRUE(browser.wait_for(in_trace("mcu     -> MCU_D_LOCK on")));
    EXPECT_TRUE(browser.wait_for("document.querySelector('[data-name=lockboard0]').dataset.state === 'on'"))
        << sim.run->output();

    // A zone changed after the scanner's first readings is reported (they come before
    // the heartbeat's answer).
    ASSERT_TRUE(browser.wait_for(in_trace("server  <- heartbeat answer"), kStartMs)) << sim.run->output();
    ASSERT_TRUE(browser.click("[data-name=zone3]"));
    EXPECT_TRUE(browser.wait_for(in_trace("/security/io mcu=1 io0=16 io1=16 io2=16 io3=1 io4=16")))
        << sim.run->output();

    // The phone once the module is set up: the room and the first key entry as given.
    ASSERT_TRUE(browser.wait_for(in_trace("success to set ssid"), kStartMs)) << sim.run->output();
    ASSERT_TRUE(browser.fill("#phone-room", "3-2-501"));
    ASSERT_TRUE(browser.click("#phone-unlock"));
    EXPECT_TRUE(browser.wait_for(in_trace("sim     the door station let the phone in"))) << sim.run->output();
    EXPECT_TRUE(browser.wait_for(in_trace("bus     -> /ui/w350/unlock from=wx build=3 unit=2 room=501")));
    // The status files as the terminal holds them.
    EXPECT_TRUE(browser.wait_for("document.querySelector('#files tr[data-path=\"/var/etc/boot_end\"]')"));

    Image image;
    ASSERT_NO_FATAL_FAILURE(keep_screenshot(browser, "door", &image));
    expect_colours(browser, image,
                   {
                       {"[data-name=lock] .dot", kOn},
                       {"#door-sensor .dot", kUnset},
                       {"[data-name=lockboard0] .dot", kOn},
                       {"[data-name=lockboard1] .dot", kUnset},
                       {"[data-name=zone3] .dot", kOn},
                       {"[data-name=zone2] .dot", kOff},
                   });
    int x, y;
    ASSERT_TRUE(browser.centre("#trace", &x, &y));
    ASSERT_TRUE(browser.eval("document.querySelector('#trace').getBoundingClientRect().right").is_number());
    int right = browser.eval("Math.round(document.querySelector('#trace').getBoundingClientRect().right)").get<int>();
    EXPECT_TRUE(image.shows(right - 3, y, kTraceBackground, "the trace's margin"));

    ASSERT_TRUE(browser.fill("#text-message", "Hello \"from\" the panel"));
    ASSERT_TRUE(browser.click("#text-send"));
    EXPECT_EQ(sim.run->finish(), 0) << sim.run->output();
    std::string out = sim.run->output();
    EXPECT_NE(out.find("panel   key 5"), std::string::npos) << out;
    EXPECT_NE(out.find("panel   zone 3 on"), std::string::npos) << out;
    EXPECT_NE(out.find("panel   phone unlock \"3-2-501\" --key 0"), std::string::npos) << out;
    EXPECT_NE(out.find("server  <- text message 1: seq 1 type 0 \"Hello \\\"from\\\" the panel\""), std::string::npos)
        << out;
    EXPECT_EQ(out.find("rejected:"), std::string::npos) << out;
}

// The indoor unit's panel: its key codes and alarm inputs, which the MCU reports, a
// zone of its extended-IO unit and its slave IO boards' buttons and inputs, which the
// RS485 bus carries; the panel shows them as they were set.
TEST(Panel, IndoorUnitInTheBrowser)
{
    if (getenv("VSIM_QEMU_USER"))
        GTEST_SKIP() << "a cross build's programs cannot start the simulator";
    ASSERT_TRUE(can_run()) << kChromium << " is missing (scripts/setup installs it)";
    PanelSim sim("indoor", "expect ready 60000\n"
                           "expect \"bus     -> /ui/key/mcu key=5 onoff=0\" 120000\n"
                           "expect \"/security/io\" 120000\n"
                           "expect \"/security/io mcu=1 io0=16 io1=16 io2=16 io3=16 io4=16 io5=1\" 120000\n"
                           "expect \"bus     -> /ui/key/open onoff=1\" 120000\n"
                           "expect \"io9=16 io10=1 io11=16\" 120000\n"
                           "expect \"bus     -> /apps/center/text type=0\" 120000\n");
    ASSERT_GT(sim.port, 0) << sim.run->output();
    Browser browser;
    ASSERT_NO_FATAL_FAILURE(open_panel(browser, sim, "indoor"));
    EXPECT_TRUE(browser.eval("document.querySelector('#card-section').hidden") == json(true));
    // This board does not scan zones of its own, and has no Bluetooth module.
    EXPECT_TRUE(browser.eval("document.querySelector('#zones-block').hidden") == json(true));
    EXPECT_TRUE(browser.eval("document.querySelector('#phone-section').hidden") == json(true));

    ASSERT_TRUE(browser.click("[data-key='5']"));
    EXPECT_TRUE(browser.wait_for(in_trace("bus     -> /ui/key/mcu key=5 onoff=0"))) << sim.run->output();
    ASSERT_TRUE(browser.click("[data-name=input3]"));
    EXPECT_TRUE(browser.wait_for("document.querySelector('[data-name=input3]').dataset.state === 'on'"));
    EXPECT_TRUE(browser.wait_for(in_trace("/security/io"))) << sim.run->output();

    // The extended-IO unit's zone, after the unit's first report.
    ASSERT_TRUE(browser.wait_for(in_trace("rs485   <- extended-IO alarm report, main unit"), kStartMs))
        << sim.run->output();
    ASSERT_TRUE(browser.click("[data-name=exio2-zone5]"));
    EXPECT_TRUE(browser.wait_for(in_trace("/security/io mcu=1 io0=16 io1=16 io2=16 io3=16 io4=16 io5=1")))
        << sim.run->output();

    // The boards are looked for once their start delay has passed on the terminal's
    // clock, which the command line moves.
    ASSERT_TRUE(browser.fill("#command", "clock +11"));
    ASSERT_TRUE(browser.click("#command-form button"));
    ASSERT_TRUE(browser.wait_for(in_trace("__slaves: 1 exist."), kStartMs)) << sim.run->output();
    // The unlock button opens while the board's handset is up.
    ASSERT_TRUE(browser.click("[data-name=board1-hook]"));
    EXPECT_TRUE(browser.wait_for(in_trace("rs485   <- CMD_INT board 1: handset up"))) << sim.run->output();
    ASSERT_TRUE(browser.click("[data-board='1'] [data-action=unlock]"));
    EXPECT_TRUE(browser.wait_for(in_trace("bus     -> /ui/key/open onoff=1"))) << sim.run->output();
    ASSERT_TRUE(browser.click("[data-name=board0-input2]"));
    EXPECT_TRUE(browser.wait_for(in_trace("io9=16 io10=1 io11=16"))) << sim.run->output();
    EXPECT_TRUE(browser.wait_for("document.querySelector('[data-name=board0-input2]').dataset.state === 'on'"));

    Image image;
    ASSERT_NO_FATAL_FAILURE(keep_screenshot(browser, "indoor", &image));
    expect_colours(browser, image,
                   {
                       {"[data-name=input3] .dot", kOn},
                       {"[data-name=input2] .dot", kOff},
                       {"[data-name=exio2-zone5] .dot", kOn},
                       {"[data-name=exio2-zone4] .dot", kOff},
                       {"[data-name=board0-input2] .dot", kOn},
                       {"[data-name=board0-hook] .dot", kOff},
                       {"[data-name=board1-hook] .dot", kOn},
                   });

    ASSERT_TRUE(browser.click("#text-send"));
    EXPECT_EQ(sim.run->finish(), 0) << sim.run->output();
    EXPECT_EQ(sim.run->output().find("rejected:"), std::string::npos) << sim.run->output();
}

// Only this machine's pages may drive the panel: another host name, a command that is
// not JSON, and the lines that would end the simulator or wait are refused; the page's
// files and nothing else are served.
TEST(Panel, RefusesWhatIsNotThisMachinesPage)
{
    if (getenv("VSIM_QEMU_USER"))
        GTEST_SKIP() << "a cross build's programs cannot start the simulator";
    PanelSim sim("door", "expect ready 60000\n"
                         "expect \"bus     -> /ui/w350/key data=7\" 120000\n");
    ASSERT_GT(sim.port, 0) << sim.run->output();
    ASSERT_TRUE(sim.run->wait_output("ready: the daemon talks to the MCU", kStartMs)) << sim.run->output();
    httplib::Client client("127.0.0.1", sim.port);
    client.set_read_timeout(60, 0);

    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/panel.js"), std::string::npos);
    auto other = client.Get("/../CMakeLists.txt");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);

    auto foreign = client.Get("/", {{"Host", "attacker.example:" + std::to_string(sim.port)}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    auto form = client.Post("/command", "line=key 7", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 400);

    struct Case {
        const char* line;
        int result;  // PanelWire's Result
    };
    const Case cases[] = {
        {"quit", 4}, {"exit", 4}, {"wait 100000", 4}, {"expect ready", 4},
        {"frobnicate", 2}, {"key 5 up", 2}, {"key 7", 0},
    };
    for (const Case& c : cases) {
        auto r = client.Post("/command", json({{"line", c.line}}).dump(), "application/json");
        ASSERT_TRUE(r) << c.line;
        json answer = json::parse(r->body, nullptr, false);
        EXPECT_EQ(answer.value("result", -1), c.result) << c.line << ": " << r->body;
    }
    // The script ends with key 7's expect: quit and wait were not carried out.
    EXPECT_EQ(sim.run->finish(), 0) << sim.run->output();
    EXPECT_EQ(sim.run->output().find("panel   quit"), std::string::npos);
}

// The page's event stream: the state first, then the trace kept so far, each line with
// its number; a page that reconnects names the last number it got and gets only what
// came after it.
TEST(Panel, EventStreamResumesAfterTheLastLine)
{
    if (getenv("VSIM_QEMU_USER"))
        GTEST_SKIP() << "a cross build's programs cannot start the simulator";
    PanelSim sim("door", "expect ready 60000\n"
                         "expect \"bus     -> /ui/w350/key data=7\" 120000\n");
    ASSERT_GT(sim.port, 0) << sim.run->output();
    ASSERT_TRUE(sim.run->wait_output("ready: the daemon talks to the MCU", kStartMs)) << sim.run->output();
    httplib::Client client("127.0.0.1", sim.port);
    client.set_read_timeout(60, 0);

    // Reads the stream until it holds the text.
    auto read_events = [&](const httplib::Headers& headers, const std::string& until) {
        std::string got;
        client.Get("/events", headers, [&](const char* data, size_t n) {
            got.append(data, n);
            return got.find(until) == std::string::npos;
        });
        return got;
    };
    std::string first = read_events({}, "id: 5\n");
    ASSERT_EQ(first.compare(0, 13, "event: state\n"), 0) << first;
    EXPECT_NE(first.find("\"door\":true"), std::string::npos) << first;
    for (int id = 1; id <= 5; id++)
        EXPECT_NE(first.find("event: trace\nid: " + std::to_string(id) + "\ndata: "), std::string::npos) << first;

    std::string again = read_events({{"Last-Event-ID", "3"}}, "id: 5\n");
    size_t at = again.find("\nid: ");
    ASSERT_NE(at, std::string::npos) << again;
    EXPECT_EQ(again.compare(at, 8, "\nid: 4\nd"), 0) << again;
    EXPECT_EQ(again.find("\nid: 3\n"), std::string::npos) << again;

    auto key = client.Post("/command", json({{"line", "key 7"}}).dump(), "application/json");
    ASSERT_TRUE(key);
    EXPECT_EQ(json::parse(key->body, nullptr, false).value("result", -1), 0) << key->body;
    EXPECT_EQ(sim.run->finish(), 0) << sim.run->output();
}
