// The lines a watch tells from a thread of its own, kept in order and
// waited for as they come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// How long a wait for what a watch must do may take before the test calls
// it not done: it only keeps a broken watch from hanging the test, and is
// never what a test measures.
constexpr auto kHangBound = std::chrono::seconds(30);

class ToldLines {
public:
    // What the watch is handed to tell its lines through.
    std::function<void(const std::string&)> Teller() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_lines.push_back(line);
            m_changed.notify_all();
        };
    }
    // The n-th line (from 0), once told; empty when none came.
    std::string Line(size_t n) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait_for(hold, kHangBound, [&] { return m_lines.size() > n; });
        return m_lines.size() > n ? m_lines[n] : std::string();
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines.size();
    }
    std::vector<std::string> All() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};
