/*
 * Remembers, under one mutex, the helper paths noted as hung since the last round began. Before
 * any round nothing is stored, and every query answers false.
 */
#include "platform/HungHelpers.h"

#include <mutex>
#include <set>

namespace platform {
namespace {

std::mutex g_mutex;
bool g_round = false;           // with g_mutex
// Made on first use by Hung, and never deleted.
std::set<std::string>* g_hung;  // with g_mutex; never freed

std::set<std::string>& Hung() {
    if (!g_hung) g_hung = new std::set<std::string>;
    return *g_hung;
}

}  // namespace

void BeginHelperRound() {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_round = true;
    Hung().clear();
}

bool NoteHungHelper(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_mutex);
    // Outside a round the path is dropped; false tells the caller so.
    if (!g_round) return false;
    Hung().insert(path);
    return true;
}

bool IsHungHelper(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_round && Hung().count(path) != 0;
}

}  // namespace platform
