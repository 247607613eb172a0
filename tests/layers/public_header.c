/* A client program in C: the public header compiles as C, and its calls
 * link from the base library with C linkage.  Exits 0 when they behave. */
#include <stdio.h>

#include "lib/kz.h"

int main(void)
{
    struct keylist keys[] = {{"NAME", NULL, -1}, {NULL, NULL, -1}};
    struct condConf *handle = kz_getconf(NULL);
    if (handle != NULL || readHvalues_conf(keys, "NAME = x", NULL, "f", NULL, 0, "s") != -1) {
        fprintf(stderr, "public_header: conditional reader\n");
        return 1;
    }
    kz_freeconf(handle);
    if (!isUnsetLoad(UNSET_LOAD)) {
        fprintf(stderr, "public_header: isUnsetLoad\n");
        return 1;
    }
    printf("public_header: ok\n");
    return 0;
}
