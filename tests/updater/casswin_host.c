/* A host program of the update library in plain C: loads it with dlopen,
 * checks the version and downloads an installer from the fixture server,
 * then unloads it in the middle of a second download.
 *
 * casswin_host LIBRARY REPLY_URL HOLD_REPLY_URL
 *   REPLY_URL offers 2.0 with a downloadable installer; HOLD_REPLY_URL
 *   offers 3.0 whose installer download never ends. Exit code 0 on success;
 *   every failed check prints one line. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "updater/Casswin.h"

static int failures;
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

static volatile int sends;
static void Send(void* ctx, unsigned int message) {
    (void)ctx;
    if (message == 0x0401u) __atomic_add_fetch(&sends, 1, __ATOMIC_SEQ_CST);
}

static int Threads(void) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    struct dirent* e;
    while (d && (e = readdir(d))) n += e->d_name[0] != '.';
    if (d) closedir(d);
    return n;
}

static int Mapped(const char* name) {
    char line[4096];
    int found = 0;
    FILE* f = fopen("/proc/self/maps", "r");
    while (f && fgets(line, sizeof line, f)) found |= strstr(line, name) != NULL;
    if (f) fclose(f);
    return found;
}

static void* Nothing(void* arg) { return arg; }

static double Now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Polls for up to 20 s. */
static int WaitUntil(int (*done)(const void*), const void* arg) {
    double deadline = Now() + 20;
    while (!done(arg)) {
        if (Now() > deadline) return 0;
        usleep(10000);
    }
    return 1;
}
static int Sent(const void* arg) {
    (void)arg;
    return __atomic_load_n(&sends, __ATOMIC_SEQ_CST) > 0;
}
/* Downloads land in a folder of the library's own inside update/ first:
 * how many such folders there are, and whether one holds body bytes of
 * the installer named by `partial` (a path in update/). */
static int DownloadFolders(const char* update, const char* name, int* withBytes) {
    int n = 0;
    DIR* d = opendir(update);
    struct dirent* e;
    while (d && (e = readdir(d))) {
        if (strncmp(e->d_name, ".download-", 10) != 0) continue;
        ++n;
        char path[8192];
        struct stat st;
        snprintf(path, sizeof path, "%s/%s/%s", update, e->d_name, name);
        if (withBytes && stat(path, &st) == 0 && st.st_size > 0) *withBytes = 1;
    }
    if (d) closedir(d);
    return n;
}
static int PartialArrived(const void* partial) {
    char update[4200];
    snprintf(update, sizeof update, "%s", (const char*)partial);
    char* slash = strrchr(update, '/');
    *slash = '\0';
    int withBytes = 0;
    DownloadFolders(update, slash + 1, &withBytes);
    return withBytes;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s LIBRARY REPLY_URL HOLD_REPLY_URL\n", argv[0]);
        return 2;
    }
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", argv[1]);
    *strrchr(folder, '/') = '\0';

    /* Runtimes may start a helper thread of their own with the first
     * thread of the process (a sanitizer's does); count after that. */
    pthread_t warmUp;
    if (pthread_create(&warmUp, NULL, Nothing, NULL) == 0) pthread_join(warmUp, NULL);
    int threadsBefore = Threads();
    /* A relative name: the library must find its folder all the same. */
    if (chdir(folder) != 0) return 2;
    if (chdir("/") != 0) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    char cwd[4096];
    CHECK(getcwd(cwd, sizeof cwd) && strcmp(cwd, folder) == 0);
    CHECK(Threads() == threadsBefore);

    int (*doUpdate)(const char*, const char*, const CasswinHost*, unsigned int) =
        (int (*)(const char*, const char*, const CasswinHost*, unsigned int))dlsym(lib, "DoUpdate");
    int (*checkVersion)(const char*, const char*, char*, int, char*, int, char*, int, char*, int, char*, int,
                        char*, int, int*, int*) =
        (int (*)(const char*, const char*, char*, int, char*, int, char*, int, char*, int, char*, int, char*,
                 int, int*, int*))dlsym(lib, "CheckVersion");
    void (*getInfo)(wchar_t*, int, wchar_t*, int, wchar_t*, int, wchar_t*, int, wchar_t*, int, wchar_t*, int,
                    int*, int*) =
        (void (*)(wchar_t*, int, wchar_t*, int, wchar_t*, int, wchar_t*, int, wchar_t*, int, wchar_t*, int,
                  int*, int*))dlsym(lib, "GetNewVersionInfo");
    int (*ready)(const char*) = (int (*)(const char*))dlsym(lib, "HasNewVersionReady");
    int (*install)(const CasswinHost*, const char*) =
        (int (*)(const CasswinHost*, const char*))dlsym(lib, "InstallUpdation");
    int (*clean)(const char*) = (int (*)(const char*))dlsym(lib, "CleanUpdation");
    CHECK(doUpdate && checkVersion && getInfo && ready && install && clean);
    if (failures) return 1;

    char version[50], source[2048], md5[100], description[4096], sha1[100], released[100];
    int force = -1, autoDownload = -1;
    CHECK(checkVersion(argv[2], "1.0", version, 50, source, 2048, md5, 100, description, 4096, sha1, 100,
                       released, 100, &force, &autoDownload) == 1);
    CHECK(strcmp(version, "2.0") == 0 && autoDownload == 1);
    CHECK(ready("1.0") == 0);

    CasswinHost host = {Send, NULL, NULL};
    CHECK(doUpdate(argv[2], "1.0", &host, 0x0401u) == 1);
    CHECK(WaitUntil(Sent, NULL));
    CHECK(ready("1.0") == 1);
    wchar_t wide[50];
    getInfo(wide, 50, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, 0, NULL, NULL);
    CHECK(wcscmp(wide, L"2.0") == 0);
    /* No ask(): the user says No. */
    CHECK(install(NULL, "1.0") == 0);

    /* 3.0's installer arrives half and then stalls. */
    char partial[4200];
    snprintf(partial, sizeof partial, "%s/update/Casswin-3.0.exe", folder);
    CHECK(doUpdate(argv[3], "1.0", &host, 0x0401u) == 1);
    CHECK(WaitUntil(PartialArrived, partial));
    int threadsDuring = Threads();
    CHECK(threadsDuring > threadsBefore);

    double start = Now();
    CHECK(dlclose(lib) == 0);
    double took = Now() - start;
    CHECK(took < 5.0);
    CHECK(!Mapped("libcasswin"));
    CHECK(Threads() == threadsBefore);
    CHECK(access(partial, F_OK) != 0 && errno == ENOENT);
    char update[4200];
    snprintf(update, sizeof update, "%s/update", folder);
    CHECK(DownloadFolders(update, "", NULL) == 0);
    CHECK(__atomic_load_n(&sends, __ATOMIC_SEQ_CST) == 1);
    printf("unloaded mid-download in %.3f s; %d failures\n", took, failures);
    return failures ? 1 : 0;
}
