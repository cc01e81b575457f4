#include "netcontrol/GiveBackRecord.h"

#include <atomic>
#include <cstddef>

#include "platform/process/LiveChildren.h"

namespace {

// What the connections of this process have laid on the machine and not
// taken back, one count per kind across every record, in the Laid bits'
// order.
const char* const kLaidNames[] = {"the TUN's address", "the resolver file", "routes",
                                  "the IPv6 refusal",  "the system proxy",  "smart DNS"};
constexpr size_t kLaidKinds = sizeof kLaidNames / sizeof kLaidNames[0];
std::atomic<int> g_laidCount[kLaidKinds];

// The machine step that runs now under a disconnect lock, named for the
// end's line when it does not finish; null when none.
std::atomic<const char*> g_stepInFlight{nullptr};

// The kinds' names for a line ("routes, the resolver file").
std::string LaidNames(unsigned kinds) {
    std::string names;
    for (size_t k = 0; k < kLaidKinds; ++k) {
        if (!(kinds & (1u << k))) continue;
        if (!names.empty()) names += ", ";
        names += kLaidNames[k];
    }
    return names;
}

}  // namespace

void CGiveBackRecord::MarkLaid(unsigned kinds) {
    for (size_t k = 0; k < kLaidKinds; ++k)
        if ((kinds & (1u << k)) && !(m_laid & (1u << k))) g_laidCount[k].fetch_add(1);
    m_laid |= kinds;
}

void CGiveBackRecord::MarkGivenBack(unsigned kinds) {
    for (size_t k = 0; k < kLaidKinds; ++k)
        if ((kinds & (1u << k)) && (m_laid & (1u << k))) g_laidCount[k].fetch_sub(1);
    m_laid &= ~kinds;
}

void CGiveBackRecord::MarkByAnswer(unsigned kinds, GiveBackAnswer answer) {
    if (IsGone(answer)) MarkGivenBack(kinds);
}

std::string CGiveBackRecord::Stays() const { return LaidNames(m_laid); }

CGiveBackRecord::Step::Step(const char* what) { g_stepInFlight.store(what); }

CGiveBackRecord::Step::~Step() { g_stepInFlight.store(nullptr); }

std::string CGiveBackRecord::UnfinishedAtEnd() {
    const char* step = g_stepInFlight.load();
    std::string helpers = platform::LiveHelpers();
    if (step == nullptr && helpers.empty()) return std::string();
    std::string named = step != nullptr ? step : "a step of the connection";
    return helpers.empty() ? named : named + " (" + helpers + ")";
}

std::string CGiveBackRecord::LeftAtEnd() {
    unsigned kinds = 0;
    for (size_t k = 0; k < kLaidKinds; ++k)
        if (g_laidCount[k].load() > 0) kinds |= 1u << k;
    return LaidNames(kinds);
}
