/* A client program in C: the public header compiles as C, and its calls
 * link from the base library with C linkage.  Exits 0 when they behave. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

    /* A key of the program's own, so that no setting of the machine counts. */
    char *cipher = encryptByKey_("c-client", "secret");
    char *plain = cipher ? decryptPassQMX(cipher) : NULL;
    int ok = cipher && strlen(cipher) == 16 && plain && strcmp(plain, "secret") == 0;
    free(cipher);
    free(plain);
    if (!ok) {
        fprintf(stderr, "public_header: password cipher\n");
        return 1;
    }
    if (!isUnsetLoad(UNSET_LOAD)) {
        fprintf(stderr, "public_header: isUnsetLoad\n");
        return 1;
    }
    printf("public_header: ok\n");
    return 0;
}
