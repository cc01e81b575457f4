#include "netcontrol/GiveBackRecord.h"

#include <atomic>
#include <cstddef>

#include "netcontrol/TunDriver.h"
#include "platform/process/LiveChildren.h"

namespace {

// What the connections of this process have laid on the machine and not
// taken back, one count per kind across every record, in the Laid bits'
// order.
// resolvectl's settings are named by their link, rebuilt from its number:
// a name is read here without any lock.
const char* const kLaidNames[] = {"the TUN's address", "the resolver file", nullptr,    "routes",
                                  "the IPv6 refusal",  "the system proxy",  "smart DNS"};
constexpr size_t kLaidKinds = sizeof kLaidNames / sizeof kLaidNames[0];
constexpr size_t kResolvectlKind = 2;
static_assert(CGiveBackRecord::kLaidResolvectl == 1u << kResolvectlKind);
std::atomic<int> g_laidCount[kLaidKinds];
// The number of the orvexN link resolvectl's settings were last laid on.
std::atomic<int> g_resolvectlLink{0};

std::string KindName(size_t kind) {
    if (kind != kResolvectlKind) return kLaidNames[kind];
    const int link = g_resolvectlLink.load();
    return link > 0 ? "the resolvectl settings of orvex" + std::to_string(link)
                    : "the resolvectl settings of our TUN";
}

// The machine step that runs now under a disconnect lock, named for the
// end's line when it does not finish; null when none.
std::atomic<const char*> g_stepInFlight{nullptr};

// The kinds' names for a line ("routes, the resolver file").
std::string LaidNames(unsigned kinds) {
    std::string names;
    for (size_t k = 0; k < kLaidKinds; ++k) {
        if (!(kinds & (1u << k))) continue;
        if (!names.empty()) names += ", ";
        names += KindName(k);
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

void CGiveBackRecord::SetLaidTun(const OurTun& tun) {
    std::lock_guard<std::mutex> hold(m_tunLock);
    m_laidTun = tun;
}

OurTun CGiveBackRecord::LaidTun() const {
    std::lock_guard<std::mutex> hold(m_tunLock);
    return m_laidTun;
}

void CGiveBackRecord::SetDnsWay(const dnsconfig::Way& way) {
    m_dnsWay = way;
    if (way.kind == dnsconfig::Way::kResolvectl) g_resolvectlLink.store(OurTunNumber(way.link));
}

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
