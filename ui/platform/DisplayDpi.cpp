#include "ui/platform/DisplayDpi.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/process/ChildProcess.h"
#include "platform/process/ChildSignals.h"

namespace uilayer {

namespace {

// What of RESOURCE_MANAGER is read; a desktop's is a few KiB.
constexpr uint32_t kResourcesLimit = 1 << 20;

constexpr std::string_view kName = "Xft.dpi";

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value of a line that sets Xft.dpi; none for any other line.
std::optional<std::string_view> DpiValue(std::string_view line) {
    line = TrimBlanks(line);
    if (line.substr(0, kName.size()) != kName) return std::nullopt;
    line = TrimBlanks(line.substr(kName.size()));
    if (line.empty() || line.front() != ':') return std::nullopt;
    return TrimBlanks(line.substr(1));
}

// Digits with an optional fraction, rounded; past kMostDpi the digits
// that follow no longer count, so no length of them overflows.
std::optional<int> BoundedNumber(std::string_view text) {
    size_t i = 0;
    int whole = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (whole <= kMostDpi) whole = whole * 10 + (text[i] - '0');
    if (i == 0) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        size_t first = ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        }
        if (i > first && text[first] >= '5') ++whole;
    }
    if (i != text.size()) return std::nullopt;
    return whole < kLeastDpi ? kLeastDpi : whole > kMostDpi ? kMostDpi : whole;
}

// In the forked child: the display's resources, at most kResourcesLimit
// bytes of them, whole lines only.
// The resources' text; *reached false when the display refused the
// connection or is not there.
std::string ReadResources(bool* reached) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    std::string text;
    *reached = xcb_connection_has_error(c) == 0;
    if (*reached) {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem > 0) {
            xcb_get_property_cookie_t cookie = xcb_get_property(
                c, 0, screens.data->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, kResourcesLimit / 4);
            if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
                if (reply->type == XCB_ATOM_STRING && reply->format == 8) {
                    text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                                static_cast<size_t>(xcb_get_property_value_length(reply)));
                    // A line cut at the limit could read "19" for "192".
                    if (reply->bytes_after > 0) text.erase(text.rfind('\n') + 1);
                }
                free(reply);
            }
        }
    }
    xcb_disconnect(c);
    return text;
}

// The child's answer when the display could not be reached.
constexpr int kUnreached = -1;
// Set and read by the thread of the start.
bool gUnreached = false;

}  // namespace

std::optional<int> DpiFromResources(std::string_view resources) {
    std::optional<std::string_view> last;
    while (!resources.empty()) {
        size_t end = resources.find('\n');
        std::string_view line = resources.substr(0, end);
        resources.remove_prefix(end == std::string_view::npos ? resources.size() : end + 1);
        if (std::optional<std::string_view> value = DpiValue(line)) last = value;
    }
    return last ? BoundedNumber(*last) : std::nullopt;
}

std::optional<int> ReadDisplayDpi(int timeoutMs) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The end signals are blocked in the thread that forks: the probe
        // takes them as any process does, and goes with us whenever we end,
        // the end at once included, however long the display holds it.
        platform::ResetSignalsInChild(platform::ChildRuns::kOurCode);
        if (!platform::DieWithParent(parent)) _exit(1);
        close(fds[0]);
        bool reached = false;
        std::optional<int> dpi = DpiFromResources(ReadResources(&reached));
        int answer = reached ? dpi.value_or(0) : kUnreached;
        _exit(write(fds[1], &answer, sizeof answer) == sizeof answer ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int answer = 0;
    size_t got = 0;
    bool ended = false;
    while (got < sizeof answer) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = read(fds[0], reinterpret_cast<char*>(&answer) + got, sizeof answer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    // The child ends right after its answer; one that does not, waits on
    // the display and is killed.
    if (!platform::WaitProcess(pid, ended || got == sizeof answer ? timeoutMs : 0))
        platform::StopChild(pid, 0);
    if (got == sizeof answer && answer == kUnreached) gUnreached = true;
    if (got != sizeof answer || answer <= 0) return std::nullopt;
    return answer;
}

void UseDisplayDpi() {
    const char* display = getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    if (std::optional<int> dpi = ReadDisplayDpi()) setenv("QT_FONT_DPI", std::to_string(*dpi).c_str(), 1);
}

bool DisplayRefusedTheProbe() { return gUnreached; }

}  // namespace uilayer
