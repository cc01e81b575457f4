// Window handles and the messages between windows and threads.
//
// Every CWnd gets a handle from one registry when its window is made; ids
// count up and are never reused, so a handle kept by a worker after its
// window died finds nothing instead of a newer window. Rules:
// - PostMessage queues the message for the UI thread; to a dead (or never
//   known) handle it returns FALSE. A message posted to a live window that
//   dies before it is handled is dropped.
// - SendMessage on the UI thread calls the window at once. From a worker it
//   blocks until the UI thread has run it, and returns 0 at once when the
//   window dies first. Workers never touch a widget: they send or post.
// - A worker's question to the person (a message box) runs on the UI thread
//   from its loop (AskOnUiThread), in a modal loop of the layer's stack; the
//   worker waits for the answer.
// - A UI-thread wait for a worker (WaitServingSends) runs the sends that
//   arrive meanwhile, so a worker that reports status while the UI thread
//   waits for it cannot deadlock. A question cannot be answered while the
//   UI thread is held in such a wait (a box it shows does not take a
//   click), and the worker waited for may be the one asking: once the wait
//   has to block, the questions of that worker, queued, showing or
//   arriving, get their dismissal answer, as if the person had closed the
//   box (a showing box hides and its loop ends). A wait that stands for an
//   end in progress (Exit, a signal, a sleep notice's disconnect) answers
//   every worker's so. Other questions wait for the UI thread's loop, and
//   no other loop is ended. This is what lets Exit, a signal or a sleep
//   notice stop a connect whose worker waits on a box.
// - PostQuitMessage ends every modal loop that is running when the quit is
//   handled (the layer's own loop stack, boxes included); loops started
//   afterwards run normally.
// A QApplication must exist (on the UI thread) before any window is made.
#pragma once

#include <functional>
#include <thread>

#include "ui/platform/WinTypes.h"

class CWnd;
class QEventLoop;
class QWidget;

BOOL IsWindow(HWND hwnd);
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

namespace uilayer {

// The thread that made the QApplication; set by CWinApp (tests: first call
// of MarkUiThread).
void MarkUiThread();
bool IsUiThread();

HWND RegisterWindow(CWnd* window);  // UI thread
// UI thread. Later posts to the handle fail; blocked senders get 0.
void UnregisterWindow(HWND hwnd);
CWnd* FromHandle(HWND hwnd);  // UI thread; null for a dead handle

// Whose questions a blocked UI-thread wait answers for the person: those
// of the worker thread it waits for, or everyone's while an end is in
// progress.
struct Answering {
    static Answering AsksOf(std::thread::id worker) { return {false, worker}; }
    static Answering EveryAsk() { return {true, {}}; }
    bool everyone;
    std::thread::id worker;
};

// UI thread: runs queued sends until done() is true, answering questions
// with their dismissal as `answering` says while it blocks; false when
// timeoutMs (negative: none) passed first. Workers call WakeServingWaits
// when they end.
bool WaitServingSends(const std::function<bool()>& done, const Answering& answering, int timeoutMs = -1);
void WakeServingWaits();
// Runs the sends queued by workers (the UI thread does this from its loop).
void RunPendingSends();

// Worker: runs ask() on the UI thread (from its loop, as a posted message
// is) and returns its result, or `dismissal` when a UI-thread wait answers
// for the person first (see above) or no QApplication exists. ask() shows
// something a person answers in a modal loop of the layer's stack and
// returns the answer, showing it through RunQuestionLoop.
int AskOnUiThread(std::function<int()> ask, int dismissal);
// UI thread: `loop` as a modal loop of the layer's stack while `window`
// (shown) asks its question; the loop ends when the window is done with it
// (its own connections) or from outside: a quit, or a wait that answers
// the question, which also hides the window.
void RunQuestionLoop(QEventLoop& loop, QWidget& window);

// The layer's modal loop stack.
void PushModalLoop(QEventLoop* loop);
void PopModalLoop(QEventLoop* loop);
int ModalLoopDepth();
// The code of the last handled quit, for the loop that it ended.
int LastQuitCode();

}  // namespace uilayer
