// Engine log: every module logs on its own channel with a level; a line is
// formatted only when the channel's level admits it, under one process-wide
// lock, into one fixed buffer, and handed to the output hook (by default a
// no-op). The lock is static and never destroyed, so a line logged after
// BLog_Free (a late clean-up path) still finds a valid lock.
// Thread-safe: any thread may log.
#pragma once

#include <stdarg.h>

#define BLOG_ERROR 1
#define BLOG_WARNING 2
#define BLOG_NOTICE 3
#define BLOG_INFO 4
#define BLOG_DEBUG 5

#define BLOG_NUM_CHANNELS 147
#define BLOG_BUFFER_SIZE 2048

// Channels the engine logs on; the rest of the table is never used.
enum {
    BLOG_CHANNEL_tun2socks = 0,
    BLOG_CHANNEL_BReactor,
    BLOG_CHANNEL_BSignal,
    BLOG_CHANNEL_BSocksClient,
    BLOG_CHANNEL_PacketProtoDecoder,
    BLOG_CHANNEL_BTap,
    BLOG_CHANNEL_UdpGwClient,
    BLOG_CHANNEL_SocksUdpGwClient,
    BLOG_CHANNEL_BNetwork,
    BLOG_CHANNEL_BConnection,
};

typedef void (*BLog_output_func)(int channel, int level, const char *line);
typedef void (*BLog_free_func)(void);
// Appends a prefix (with BLog_Append) while the line is being built.
typedef void (*BLog_prefix_func)(void *arg);

void BLog_Init(void);
void BLog_Free(void);
// Replaces the hooks (null restores the no-op). Call while not logging.
void BLog_SetHooks(BLog_output_func output, BLog_free_func free_hook);
void BLog_SetChannelLoglevel(int channel, int level);
int BLog_WouldLog(int channel, int level);
const char *BLog_ChannelName(int channel);

void BLog_LogToChannel(int channel, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void BLog_LogViaFunc(BLog_prefix_func func, void *arg, int channel, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Only from inside a prefix function.
void BLog_Append(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A source file defines BLOG_CURRENT_CHANNEL before using BLog().
#define BLog(level, ...) BLog_LogToChannel(BLOG_CURRENT_CHANNEL, (level), __VA_ARGS__)
