/* Short TCP connections as fast as they go, for bench/relay_conns.sh.
 *
 *   conn_load serve PORT
 *       accepts on 127.0.0.1:PORT; every connection gets one byte and is
 *       closed (eight accepting threads).
 *   conn_load direct|socks5 PORT TARGET_PORT CLIENTS SECONDS
 *       CLIENTS threads each open a connection, to 127.0.0.1:PORT itself
 *       (direct) or through the SOCKS5 server there to 127.0.0.1:TARGET_PORT,
 *       read the byte and the close, and start over, for SECONDS; prints
 *       "<connections> <failures>".
 *   conn_load http PORT TARGET_PORT CLIENTS SECONDS
 *       the same through the HTTP proxy at 127.0.0.1:PORT: an absolute-form
 *       GET of http://127.0.0.1:TARGET_PORT/small with "Connection: close",
 *       read to the end; a connection counts when the answer is a 200.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int g_listen = -1;
static int g_socks = 0;
static int g_http = 0;
static unsigned short g_port, g_target;
static atomic_long g_done, g_failed;
static atomic_int g_stop;

static void* serve(void* arg) {
    (void)arg;
    for (;;) {
        int c = accept(g_listen, NULL, NULL);
        if (c < 0) continue;
        (void)!write(c, "x", 1);
        close(c);
    }
    return NULL;
}

static int read_exact(int s, unsigned char* b, int n) {
    while (n > 0) {
        ssize_t r = read(s, b, (size_t)n);
        if (r <= 0) return -1;
        b += r;
        n -= (int)r;
    }
    return 0;
}

static int one_connection(void) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(g_port);
    int ok = connect(s, (struct sockaddr*)&a, sizeof a) == 0;
    unsigned char b[16];
    if (ok && g_socks) {
        const unsigned char hello[3] = {5, 1, 0};
        unsigned char req[10] = {
            5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(g_target >> 8), (unsigned char)g_target};
        ok = write(s, hello, 3) == 3 && read_exact(s, b, 2) == 0 && b[1] == 0 && write(s, req, 10) == 10 &&
             read_exact(s, b, 10) == 0 && b[1] == 0;
    }
    if (ok && g_http) {
        char req[160], answer[4096];
        int n = snprintf(req, sizeof req,
                         "GET http://127.0.0.1:%u/small HTTP/1.1\r\nHost: 127.0.0.1:%u\r\n"
                         "Connection: close\r\n\r\n",
                         g_target, g_target);
        ok = write(s, req, (size_t)n) == n;
        int got = 0;
        ssize_t r;
        while (ok && (r = read(s, answer + got, sizeof answer - 1 - (size_t)got)) > 0) {
            got += (int)r;
            if (got == (int)sizeof answer - 1) got = 16; /* keep the status line */
        }
        answer[got] = 0;
        ok = ok && got >= 12 && strncmp(answer + 8, " 200", 4) == 0;
        close(s);
        return ok ? 0 : -1;
    }
    if (ok) ok = read(s, b, 1) == 1 && read(s, b, 1) == 0;
    close(s);
    return ok ? 0 : -1;
}

static void* client(void* arg) {
    (void)arg;
    while (!atomic_load(&g_stop)) {
        if (one_connection() == 0)
            atomic_fetch_add(&g_done, 1);
        else
            atomic_fetch_add(&g_failed, 1);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "serve") == 0) {
        g_listen = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(g_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((unsigned short)atoi(argv[2]));
        if (bind(g_listen, (struct sockaddr*)&a, sizeof a) != 0 || listen(g_listen, 4096) != 0) return 1;
        pthread_t t[8];
        for (int i = 0; i < 8; ++i) pthread_create(&t[i], NULL, serve, NULL);
        pthread_join(t[0], NULL);
        return 0;
    }
    if (argc != 6) {
        fprintf(stderr, "usage: conn_load serve PORT | direct|socks5|http PORT TARGET CLIENTS SECONDS\n");
        return 2;
    }
    g_socks = strcmp(argv[1], "socks5") == 0;
    g_http = strcmp(argv[1], "http") == 0;
    g_port = (unsigned short)atoi(argv[2]);
    g_target = (unsigned short)atoi(argv[3]);
    int clients = atoi(argv[4]);
    int seconds = atoi(argv[5]);
    pthread_t* t = calloc((size_t)clients, sizeof *t);
    for (int i = 0; i < clients; ++i) pthread_create(&t[i], NULL, client, NULL);
    sleep((unsigned)seconds);
    atomic_store(&g_stop, 1);
    for (int i = 0; i < clients; ++i) pthread_join(t[i], NULL);
    printf("%ld %ld\n", atomic_load(&g_done), atomic_load(&g_failed));
    return 0;
}
