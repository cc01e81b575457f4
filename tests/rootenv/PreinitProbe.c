/* Loaded ahead of a root program (LD_PRELOAD) by RootEnvironment_test: a
 * library's constructor, which runs after the executable's
 * pre-initialisers and before its entry function. It says whether the
 * user's environment still reached it. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void SayWhatReachedALibrary(void) {
    const char* value = getenv("PREINIT_PROBE_UNLISTED");
    if (value) fprintf(stderr, "a library saw PREINIT_PROBE_UNLISTED=%s\n", value);
}
