#include "platform/process/HungHelpers.h"

#include <set>

namespace platform {
namespace {

// The calling thread's round: whether one runs, and what timed out in it.
thread_local bool t_round = false;
thread_local std::set<std::string> t_hung;

}  // namespace

HelperRound::HelperRound() {
    t_round = true;
    t_hung.clear();
}

HelperRound::~HelperRound() { End(); }

void HelperRound::End() {
    if (!m_running) return;
    m_running = false;
    t_round = false;
    t_hung.clear();
}

bool NoteHungHelper(const std::string& path) {
    if (!t_round) return false;
    t_hung.insert(path);
    return true;
}

bool IsHungHelper(const std::string& path) { return t_round && t_hung.count(path) != 0; }

}  // namespace platform
