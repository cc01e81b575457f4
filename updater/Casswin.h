/* The update library's interface for host programs (C).
 *
 * libcasswin.so exports exactly these six functions. It keeps all its state
 * process-wide; the host holds no object of it. Every result is an integer:
 * 1 success, 0 failure or nothing to do.
 *
 * Order of calls: load the library (loading makes the library's folder the
 * process's current directory and starts no thread); create the folder
 * "update" beside the library; call DoUpdate from a thread that may block for
 * one version request (30 s at most); when the host's send() is called, or
 * whenever it wishes, call GetNewVersionInfo and InstallUpdation; unload the
 * library when done, which stops a running download and waits for its
 * thread. Never unload from inside send() or ask().
 *
 * Narrow texts are UTF-8; wide buffers are wchar_t. Every size counts
 * elements of its buffer including the terminator.
 */
#ifndef LARKMOOR_CASSWIN_H
#define LARKMOOR_CASSWIN_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buttons that ask() may return, and the box types it is given. */
#define CASSWIN_MB_OK 0x0u
#define CASSWIN_MB_YESNO 0x4u
#define CASSWIN_IDOK 1
#define CASSWIN_IDYES 6
#define CASSWIN_IDNO 7

/* What the library needs of its host window. The library copies the
 * structure; `ctx` must stay valid until the library is unloaded or the next
 * DoUpdate.
 *   send: the notification, called synchronously (on the library's download
 *         thread or inside DoUpdate) with the message id given to DoUpdate;
 *         the library waits until it returns.
 *   ask:  shows `text` titled `title` with the buttons of `type` and returns
 *         the pressed button; called inside InstallUpdation only.
 * Either may be null: no notification; every question answered No. */
typedef struct CasswinHost {
    void (*send)(void* ctx, unsigned int message);
    int (*ask)(void* ctx, const wchar_t* text, const wchar_t* title, unsigned int type);
    void* ctx;
} CasswinHost;

/* Asks `url` (+ "?curversion=" or "&curversion=" and currentVersion) for a
 * newer version, records it in update/config.ini and starts its download
 * (or, for a manual update, calls send at once). 1 when a newer version is
 * downloaded already, its download started, a download is still running, or
 * the host was told to fetch it by hand. */
int DoUpdate(const char* url, const char* currentVersion, const CasswinHost* notifyWindow,
             unsigned int notifyMessage);

/* One version request to `url`. 1 when a newer version is offered; then the
 * six texts are written (each cut to its size less one byte, at a character
 * boundary) and the optional flags set. Buffers are untouched otherwise. */
int CheckVersion(const char* url, const char* currentVersion, char* version, int versionSize, char* source,
                 int sourceSize, char* md5, int md5Size, char* description, int descriptionSize, char* sha1,
                 int sha1Size, char* releaseTime, int releaseTimeSize, int* forceOut, int* autoOut);

/* The newest known version as last recorded in memory (empty after loading
 * until DoUpdate, CleanUpdation or InstallUpdation has run). A null buffer
 * or pointer is skipped. */
void GetNewVersionInfo(wchar_t* version, int versionSize, wchar_t* download, int downloadSize, wchar_t* md5,
                       int md5Size, wchar_t* description, int descriptionSize, wchar_t* sha1, int sha1Size,
                       wchar_t* releaseTime, int releaseTimeSize, int* forceOut, int* autoOut);

/* 1 when a verified installer newer than currentVersion waits in update/. */
int HasNewVersionReady(const char* currentVersion);

/* Asks the user through `owner` (null: DoUpdate's host) and starts the
 * installer, or opens the download page in the desktop user's browser. 1
 * when it was started or opened, or a forced update was declined. */
int InstallUpdation(const CasswinHost* owner, const char* currentVersion);

/* Removes installers and update/config.ini that no longer describe a
 * verified version newer than currentVersion. The result has no meaning. */
int CleanUpdation(const char* currentVersion);

#ifdef __cplusplus
}
#endif

#endif
