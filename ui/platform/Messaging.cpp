#include "ui/platform/Messaging.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ui/platform/Wnd.h"

namespace {

struct PendingSend {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
};

// A worker's question on its way to the person, shared by the worker and
// the UI thread (either may be the last to let go of it).
struct PendingAsk {
    std::function<int()> ask;
    int dismissal;
    std::thread::id asker;
    int answer = 0;
    bool done = false;
    // UI thread only, while its box shows: the box's loop and window.
    QEventLoop* loop = nullptr;
    QPointer<QWidget> window;
};

std::mutex g_mutex;
// A send or a question came or was answered, or a wait should look again.
std::condition_variable g_sendsChanged;
std::unordered_map<HWND, CWnd*> g_windows;          // guarded by g_mutex (written on the UI thread only)
HWND g_nextHandle = 0x10000;                        // never reused
std::deque<PendingSend*> g_sends;                   // guarded by g_mutex
std::deque<std::shared_ptr<PendingAsk>> g_asks;     // queued, not yet shown; guarded by g_mutex
std::vector<std::shared_ptr<PendingAsk>> g_asking;  // showing, innermost last; guarded by g_mutex
std::atomic<std::thread::id> g_uiThread{};
std::vector<QEventLoop*> g_loops;  // UI thread only
PendingAsk* g_starting = nullptr;  // UI thread only: the question whose box is about to run its loop
int g_lastQuitCode = 0;

bool Alive(HWND hwnd) { return hwnd != 0 && g_windows.count(hwnd) != 0; }

// Runs a queued call on the UI thread through the application object.
void RunOnUiThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void Deliver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (CWnd* w = uilayer::FromHandle(hwnd)) w->WindowProc(message, wParam, lParam);
}

void QuitModalLoops(int code) {
    g_lastQuitCode = code;
    for (QEventLoop* loop : g_loops) loop->exit(-1);
}

bool Answers(const uilayer::Answering& answering, const PendingAsk& a) {
    return answering.everyone || a.asker == answering.worker;
}

// UI thread: the questions that `answering` covers, queued or showing, get
// their dismissal answer at once; a showing one's box hides and its own
// loop ends once control is back in it (the UI thread is in a wait above
// it now). Any other question, and any loop above the box's, is left to
// its own.
void DismissAsks(const uilayer::Answering& answering) {
    std::vector<std::shared_ptr<PendingAsk>> closing;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        bool answered = false;
        for (auto it = g_asks.begin(); it != g_asks.end();) {
            if (!Answers(answering, **it)) {
                ++it;
                continue;
            }
            (*it)->answer = (*it)->dismissal;
            (*it)->done = true;
            it = g_asks.erase(it);
            answered = true;
        }
        for (auto& a : g_asking) {
            if (a->done || !Answers(answering, *a)) continue;
            a->answer = a->dismissal;
            a->done = true;
            closing.push_back(a);
            answered = true;
        }
        if (answered) g_sendsChanged.notify_all();
    }
    for (auto& a : closing) {
        if (a->window) a->window->hide();
        if (a->loop) a->loop->exit(-1);
    }
}

bool AnswersAnyQueued(const uilayer::Answering& answering) {
    for (auto& a : g_asks)
        if (Answers(answering, *a)) return true;
    return false;
}

// UI thread, from its loop: shows the questions queued so far, one at a
// time (a later one may show from inside an earlier one's loop).
void RunPendingAsks() {
    for (;;) {
        std::shared_ptr<PendingAsk> a;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_asks.empty()) return;
            a = g_asks.front();
            g_asks.pop_front();
            g_asking.push_back(a);
        }
        PendingAsk* outer = g_starting;
        g_starting = a.get();
        int answer = a->ask();
        g_starting = outer;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_asking.erase(std::find(g_asking.begin(), g_asking.end(), a));
        if (!a->done) {
            a->answer = answer;
            a->done = true;
            g_sendsChanged.notify_all();
        }
    }
}

}  // namespace

namespace uilayer {

void MarkUiThread() { g_uiThread.store(std::this_thread::get_id()); }

bool IsUiThread() { return g_uiThread.load() == std::this_thread::get_id(); }

HWND RegisterWindow(CWnd* window) {
    std::lock_guard<std::mutex> lock(g_mutex);
    HWND h = g_nextHandle++;
    g_windows[h] = window;
    return h;
}

void UnregisterWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_windows.erase(hwnd);
    bool any = false;
    for (auto it = g_sends.begin(); it != g_sends.end();) {
        if ((*it)->hwnd == hwnd) {
            (*it)->done = true;
            (*it)->result = 0;
            it = g_sends.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    if (any) g_sendsChanged.notify_all();
}

CWnd* FromHandle(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_windows.find(hwnd);
    return it == g_windows.end() ? nullptr : it->second;
}

void RunPendingSends() {
    for (;;) {
        PendingSend* s;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_sends.empty()) return;
            s = g_sends.front();
            g_sends.pop_front();
        }
        LRESULT r = 0;
        if (CWnd* w = FromHandle(s->hwnd)) r = w->WindowProc(s->message, s->wParam, s->lParam);
        std::lock_guard<std::mutex> lock(g_mutex);
        s->result = r;
        s->done = true;
        g_sendsChanged.notify_all();
    }
}

bool WaitServingSends(const std::function<bool()>& done, const Answering& answering, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        RunPendingSends();
        if (done()) return true;
        DismissAsks(answering);
        std::unique_lock<std::mutex> lock(g_mutex);
        // The deadline first: what keeps coming must not hold the wait past it.
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done();
        }
        if (!g_sends.empty() || AnswersAnyQueued(answering)) continue;
        // The bounded wait only guards against a worker that ends without
        // waking us; normally a send or WakeServingWaits ends it.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        if (timeoutMs >= 0) until = std::min(until, deadline);
        g_sendsChanged.wait_until(lock, until);
    }
}

int AskOnUiThread(std::function<int()> ask, int dismissal) {
    if (!QCoreApplication::instance()) return dismissal;
    auto a = std::make_shared<PendingAsk>();
    a->ask = std::move(ask);
    a->dismissal = dismissal;
    a->asker = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_asks.push_back(a);
        // A UI-thread wait that blocks now answers it.
        g_sendsChanged.notify_all();
    }
    RunOnUiThread([] { RunPendingAsks(); });
    std::unique_lock<std::mutex> lock(g_mutex);
    g_sendsChanged.wait(lock, [&] { return a->done; });
    return a->answer;
}

void WakeServingWaits() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sendsChanged.notify_all();
}

void PushModalLoop(QEventLoop* loop) { g_loops.push_back(loop); }

void RunQuestionLoop(QEventLoop& loop, QWidget& window) {
    // The first loop the question's ask() runs is its box's.
    PendingAsk* a = g_starting;
    g_starting = nullptr;
    if (a) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (a->done) {
                window.hide();
                return;
            }
        }
        a->loop = &loop;
        a->window = &window;
    }
    PushModalLoop(&loop);
    loop.exec();
    PopModalLoop(&loop);
    if (a) a->loop = nullptr;
}

void PopModalLoop(QEventLoop* loop) {
    g_loops.erase(std::remove(g_loops.begin(), g_loops.end(), loop), g_loops.end());
}

int ModalLoopDepth() { return static_cast<int>(g_loops.size()); }

int LastQuitCode() { return g_lastQuitCode; }

}  // namespace uilayer

BOOL IsWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Alive(hwnd) ? TRUE : FALSE;
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!Alive(hwnd)) return FALSE;
    }
    if (message == WM_QUIT) {
        RunOnUiThread([code = int(wParam)] { QuitModalLoops(code); });
        return TRUE;
    }
    RunOnUiThread([=] { Deliver(hwnd, message, wParam, lParam); });
    return TRUE;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (uilayer::IsUiThread()) {
        CWnd* w = uilayer::FromHandle(hwnd);
        return w ? w->WindowProc(message, wParam, lParam) : 0;
    }
    if (!QCoreApplication::instance()) return 0;
    PendingSend s{hwnd, message, wParam, lParam};
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!Alive(hwnd)) return 0;
    g_sends.push_back(&s);
    g_sendsChanged.notify_all();
    RunOnUiThread([] { uilayer::RunPendingSends(); });
    g_sendsChanged.wait(lock, [&] { return s.done; });
    return s.result;
}

void PostQuitMessage(int exitCode) {
    RunOnUiThread([exitCode] { QuitModalLoops(exitCode); });
}
