/*
 * Holds one global Log with a per-channel level table, the two hooks and a single line buffer, all
 * behind g_lock. A log call checks the channel level without the lock. Under the lock it then runs
 * the prefix function, appends the formatted message, hands the buffer to the output hook and
 * empties it. BLog_Append writes into that same buffer, which is why it belongs inside a prefix
 * function, while the lock is held.
 */
#include "engine/base/BLog.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

namespace {

struct Channel {
    const char *name;
    int level;
};

// The ten named channels start at BLOG_INFO, except BReactor and BSignal, which start at
// BLOG_NOTICE. Every index past the names is "unused" at BLOG_INFO.
Channel make_table_entry(int i)
{
    static const char *const names[] = {"tun2socks",          "BReactor",   "BSignal",     "BSocksClient",
                                        "PacketProtoDecoder", "BTap",       "UdpGwClient", "SocksUdpGwClient",
                                        "BNetwork",           "BConnection"};
    const int n = (int)(sizeof(names) / sizeof(names[0]));
    if (i < n) {
        int level = (i == BLOG_CHANNEL_BReactor || i == BLOG_CHANNEL_BSignal) ? BLOG_NOTICE : BLOG_INFO;
        return {names[i], level};
    }
    return {"unused", BLOG_INFO};
}

// No-op defaults, so output and free_hook are never null when called.
void NoOp(int, int, const char *) {}
void NoOpFree() {}

struct Log {
    int logging = 0;
    Channel channels[BLOG_NUM_CHANNELS];
    BLog_output_func output = NoOp;
    BLog_free_func free_hook = NoOpFree;
    int in_log = 0;
    char buffer[BLOG_BUFFER_SIZE] = {0};
    int length = 0;
    // Filling the table at static construction gives every channel a level even before BLog_Init.
    Log()
    {
        for (int i = 0; i < BLOG_NUM_CHANNELS; i++) {
            channels[i] = make_table_entry(i);
        }
    }
};

// Statically initialised and never destroyed: lines may be logged by a
// clean-up path after BLog_Free, and destroying the lock left them with a
// dead mutex.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Log g_log;

void append_v(const char *fmt, va_list ap)
{
    // Room left, counting the terminator. With one byte or none left, nothing more is written.
    int room = BLOG_BUFFER_SIZE - g_log.length;
    if (room <= 1) {
        return;
    }
    int n = vsnprintf(g_log.buffer + g_log.length, (size_t)room, fmt, ap);
    // A format error leaves the buffer ending at the old length.
    if (n < 0) {
        g_log.buffer[g_log.length] = '\0';
        return;
    }
    // vsnprintf returns the length it wanted, so on truncation the length sticks at the last byte.
    // Example: at length 2040, room is 8, and a 20-character message writes 7 characters; length
    // becomes 2047.
    g_log.length = (n >= room) ? BLOG_BUFFER_SIZE - 1 : g_log.length + n;
}

void log_v(BLog_prefix_func func, void *arg, int channel, int level, const char *fmt, va_list ap)
{
    // The level check comes before the lock, so a filtered line costs one relaxed load.
    if (!BLog_WouldLog(channel, level)) {
        return;
    }
    pthread_mutex_lock(&g_lock);
    g_log.in_log = 1;
    if (func) {
        func(arg);
    }
    append_v(fmt, ap);
    g_log.output(channel, level, g_log.buffer);
    g_log.in_log = 0;
    // Resets the buffer for the next line while the lock is still held.
    g_log.length = 0;
    g_log.buffer[0] = '\0';
    pthread_mutex_unlock(&g_lock);
}

}  // namespace

// Resets levels to their defaults and both hooks to no-ops, discarding anything set earlier.
void BLog_Init(void)
{
    pthread_mutex_lock(&g_lock);
    g_log.logging = 1;
    for (int i = 0; i < BLOG_NUM_CHANNELS; i++) {
        g_log.channels[i] = make_table_entry(i);
    }
    g_log.output = NoOp;
    g_log.free_hook = NoOpFree;
    g_log.in_log = 0;
    g_log.length = 0;
    g_log.buffer[0] = '\0';
    pthread_mutex_unlock(&g_lock);
}

// The hook is copied under the lock but called after the release, so the hook can log without
// deadlocking on the non-recursive mutex.
void BLog_Free(void)
{
    pthread_mutex_lock(&g_lock);
    g_log.logging = 0;
    BLog_free_func hook = g_log.free_hook;
    pthread_mutex_unlock(&g_lock);
    hook();
}

void BLog_SetHooks(BLog_output_func output, BLog_free_func free_hook)
{
    pthread_mutex_lock(&g_lock);
    g_log.output = output ? output : NoOp;
    g_log.free_hook = free_hook ? free_hook : NoOpFree;
    pthread_mutex_unlock(&g_lock);
}

void BLog_SetChannelLoglevel(int channel, int level)
{
    if (channel >= 0 && channel < BLOG_NUM_CHANNELS) {
        // This relaxed store pairs with the unlocked load in BLog_WouldLog. Out-of-range channels
        // are ignored.
        __atomic_store_n(&g_log.channels[channel].level, level, __ATOMIC_RELAXED);
    }
}

int BLog_WouldLog(int channel, int level)
{
    if (channel < 0 || channel >= BLOG_NUM_CHANNELS) {
        return 0;
    }
    // Lower numbers are more severe, so a line passes when its level is at or below the channel's.
    // Example: BLOG_WARNING (2) passes on a channel set to BLOG_INFO (4).
    return level <= __atomic_load_n(&g_log.channels[channel].level, __ATOMIC_RELAXED);
}

const char *BLog_ChannelName(int channel)
{
    // An out-of-range channel gets an empty name instead of an out-of-bounds read.
    return (channel >= 0 && channel < BLOG_NUM_CHANNELS) ? g_log.channels[channel].name : "";
}

void BLog_LogToChannel(int channel, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_v(nullptr, nullptr, channel, level, fmt, ap);
    va_end(ap);
}

void BLog_LogViaFunc(BLog_prefix_func func, void *arg, int channel, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_v(func, arg, channel, level, fmt, ap);
    va_end(ap);
}

void BLog_Append(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    append_v(fmt, ap);
    va_end(ap);
}
