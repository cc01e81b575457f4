// The display's DPI for root's window: the Xft.dpi line of the resource
// text, bounded to [48, 480], and the same read from a real X server,
// whose grab costs the read its time limit and nothing more.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/BoundedWait.h"
#include "tests/support/ChildReport.h"
#include "ui/platform/DisplayDpi.h"

using uilayer::DpiFromResources;
using uilayer::ReadDisplayDpi;

namespace {

// What the read answers within a time no loaded machine misses.
constexpr int kAmpleMs = 20000;

}  // namespace

TEST(DisplayDpi, ResourceTextGivesItsXftDpiBounded) {
    const std::string nines(1 << 20, '9');
    struct Case {
        std::string text;
        std::optional<int> dpi;
    } cases[] = {
        {"Xft.dpi:\t192\n", 192},
        {"Xft.dpi:\t144.5", 145},
        {"Xft.dpi: 96.4\n", 96},
        {"Xft.dpi:\t2147483647\n", 480},
        {"Xft.dpi:\t" + nines, 480},
        {"Xft.dpi:\t10", 48},
        {"Xft.dpi: 0", 48},
        {"  Xft.dpi :  120  \r\n", 120},
        {"*customization:\t-color\nXft.antialias:\t1\nXft.dpi:\t144\nXft.rgba:\trgb\n", 144},
        // The last line counts, as in the resource database.
        {"Xft.dpi:\t120\nXft.dpi:\t192\n", 192},
        {"Xft.dpi:\t192\nXft.dpi:\tbig\n", std::nullopt},
        {"", std::nullopt},
        {"Xft.antialias:\t1\nXft.hinting:\t1\n", std::nullopt},
        {"XXft.dpi:\t192\nXft.dpis:\t192\nmy.Xft.dpi:\t192\n#Xft.dpi:\t192\n", std::nullopt},
        {"Xft.dpi 192", std::nullopt},
        {"Xft.dpi:", std::nullopt},
        {"Xft.dpi:\t192px", std::nullopt},
        {"Xft.dpi:\t-192", std::nullopt},
        {"Xft.dpi:\t1e3", std::nullopt},
        {"Xft.dpi:\t0x7fffffff", std::nullopt},
        {std::string(1 << 20, 'x') + "\nXft.dpi:\t200", 200},
    };
    for (const Case& c : cases) EXPECT_EQ(DpiFromResources(c.text), c.dpi) << c.text.substr(0, 80);
}

namespace {

class RootWindow {
public:
    RootWindow() {
        int screen = 0;
        c_ = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(c_) != 0) return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
        root_ = it.data->root;
    }
    ~RootWindow() { xcb_disconnect(c_); }
    bool Connected() const { return root_ != 0; }
    void SetResources(const std::string& text) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(text.size()), text.data());
        Sync();
    }
    void DropResources() {
        xcb_delete_property(c_, root_, XCB_ATOM_RESOURCE_MANAGER);
        Sync();
    }
    void Grab(bool grab) {
        if (grab)
            xcb_grab_server(c_);
        else
            xcb_ungrab_server(c_);
        Sync();
    }

private:
    void Sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

// What the X part does now, for the line of a run that the alarm ends.
const char* volatile gStep = "";
// Far past what every step takes together, well before ctest's time-out.
constexpr unsigned kChildSeconds = 90;

void SayStuckAndEnd(int) {
    auto say = [](const char* text) { (void)!write(2, text, strlen(text)); };
    say("DisplayDpi: still running after its alarm, while ");
    say(gStep);
    say(": a read that waits on the display without its limit\n");
    _exit(3);
}

}  // namespace

TEST(DisplayDpi, ReadFromAnXServerBounded) {
    if (!getenv("LARKMOOR_DISPLAY_DPI_CHILD")) {
        // Again on an X server of its own.
        char self[PATH_MAX] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("LARKMOOR_DISPLAY_DPI_CHILD", "1", 1);
            execl("/bin/bash", "bash", LARKMOOR_SOURCE_DIR "/tests/e2e/lib/own_xvfb.sh", "-a", "-s",
                  "-nolisten tcp", self, "--gtest_filter=DisplayDpi.ReadFromAnXServerBounded",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_TRUE(bounded::ChildEnded(child, &status, std::chrono::seconds(120)))
            << bounded::RanOut("the read on its own X server", std::chrono::seconds(120));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    // A read that waits on a grabbed server for ever would hold this run,
    // and the test above it, until ctest's time-out, saying nothing.
    signal(SIGALRM, SayStuckAndEnd);
    alarm(kChildSeconds);
    RootWindow display;
    ASSERT_TRUE(display.Connected()) << getenv("DISPLAY");

    gStep = "reading the resources";
    display.SetResources("Xft.antialias:\t1\nXft.dpi:\t2147483647\n");
    EXPECT_EQ(ReadDisplayDpi(kAmpleMs), 480);
    display.SetResources("Xft.dpi:\t144\n");
    EXPECT_EQ(ReadDisplayDpi(kAmpleMs), 144);
    // Past the 1 MiB read, a line cut at the limit is not taken ("4" of 4000).
    std::string big = "Xft.dpi:\t200\n";
    big += "pad:\t" + std::string((1 << 20) - big.size() - 6 - 10, 'x') + "\n";
    big += "Xft.dpi:\t4000\n";
    display.SetResources(big);
    EXPECT_EQ(ReadDisplayDpi(kAmpleMs), 200);
    display.DropResources();
    EXPECT_EQ(ReadDisplayDpi(kAmpleMs), std::nullopt);

    // While another client grabs the server, the read gives up at its limit.
    display.SetResources("Xft.dpi:\t192\n");
    gStep = "reading while another client grabs the server";
    display.Grab(true);
    EXPECT_EQ(ReadDisplayDpi(300), std::nullopt);
    display.Grab(false);

    // What the program does before its application object.
    gStep = "setting the program's DPI";
    setenv("QT_FONT_DPI", "96", 1);
    display.SetResources("Xft.dpi:\t2147483647\n");
    uilayer::UseDisplayDpi();
    EXPECT_STREQ(getenv("QT_FONT_DPI"), "480");
    setenv("QT_FONT_DPI", "96", 1);
    display.SetResources("Xft.dpi:\tlarge\n");
    uilayer::UseDisplayDpi();
    EXPECT_STREQ(getenv("QT_FONT_DPI"), "96");
    alarm(0);
}

namespace {

// The fields of /proc/PID/status named `name`.
std::string StatusField(pid_t pid, const std::string& name) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return "(gone)";
    char line[256];
    std::string value = "(none)";
    while (fgets(line, sizeof line, f))
        if (strncmp(line, (name + ":\t").c_str(), name.size() + 2) == 0) value = line + name.size() + 2;
    fclose(f);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

}  // namespace

// A display that takes the connection and never answers holds the probe;
// an end signal ends the program at once (its signal reader _exits). The
// probe, forked where the end signals are blocked, takes them as any
// process does, and goes with the program: nothing of ours is left.
TEST(DisplayDpi, AProbeInFlightGoesWithTheProgram) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own)";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t world = fork();
    ASSERT_GE(world, 0);
    if (world == 0) {
        close(report[0]);
        auto say = [&](const std::string& text) {
            (void)!write(report[1], text.data(), text.size());
            _exit(1);
        };
        alarm(60);
        // The display :7 of a network namespace of its own: an abstract
        // socket that accepts and says nothing. Orphans come to us.
        if (unshare(CLONE_NEWNET) != 0) say("unshare: " + std::string(strerror(errno)));
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int display = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const char name[] = "\0/tmp/.X11-unix/X7";
        memcpy(address.sun_path, name, sizeof name - 1);
        if (bind(display, reinterpret_cast<sockaddr*>(&address),
                 socklen_t(offsetof(sockaddr_un, sun_path) + sizeof name - 1)) != 0 ||
            listen(display, 4) != 0)
            say("the display's socket: " + std::string(strerror(errno)));
        setenv("DISPLAY", ":7", 1);
        setenv("XAUTHORITY", "/dev/null", 1);
        pid_t program = fork();
        if (program == 0) {
            // As the program: the end signals blocked in every thread but
            // the reader's, which ends the process at once.
            sigset_t ends;
            sigemptyset(&ends);
            for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&ends, s);
            pthread_sigmask(SIG_BLOCK, &ends, nullptr);
            std::thread([ends] {
                int s = 0;
                sigwait(&ends, &s);
                _exit(0);
            }).detach();
            ReadDisplayDpi(30000);
            _exit(2);
        }
        int probeConnection = accept4(display, nullptr, nullptr, SOCK_CLOEXEC);
        ucred peer{};
        socklen_t size = sizeof peer;
        if (probeConnection < 0 || getsockopt(probeConnection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
            say("no probe connected");
        std::string blocked = StatusField(peer.pid, "SigBlk");
        kill(program, SIGTERM);
        int status = 0;
        if (!bounded::ChildEnded(program, &status, std::chrono::seconds(10)))
            say("the program still ran 10 s after its signal");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) say("the program did not end at its signal");
        // The probe, handed to us, is reaped here once it ends.
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = waitpid(peer.pid, &status, WNOHANG) == peer.pid;
            if (!gone) usleep(10000);
        }
        std::string text = "blocked " + blocked + (gone ? "; gone" : "; still there 2 s later");
        if (!gone) kill(peer.pid, SIGKILL);
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    close(report[1]);
    const std::string text = ReadUntilEnd(report[0]);
    int status = 0;
    ASSERT_TRUE(bounded::ChildEnded(world, &status, std::chrono::seconds(120)))
        << bounded::RanOut("the silent display's world", std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(text, "blocked 0000000000000000; gone");
}
