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

    /* The query calls and their records, refusing bad arguments before
     * anything is sent; every call is referenced so that all of them link. */
    int count = 5;
    struct clusterInfo *clusters = kz_clusterinfo(NULL, &count, NULL, -1, 0);
    int refusedClusters = clusters == NULL && kzerrno == KZE_BAD_ARGUMENT && count == 5;
    struct sharedResEntry *shared = kz_sharedresourceinfo(NULL, NULL, NULL);
    int refusedShared = shared == NULL && kzerrno == KZE_BAD_ARGUMENT;
    if (!refusedClusters || !refusedShared || kz_errmsg[KZE_BAD_ARGUMENT] == NULL) {
        fprintf(stderr, "public_header: argument checks\n");
        return 1;
    }
    void (*calls[])(void) = {
        (void (*)(void)) kz_getclustername, (void (*)(void)) kz_getmastername,
        (void (*)(void)) kz_gethostinfo,
        (void (*)(void)) kz_gethosttype,    (void (*)(void)) kz_gethostmodel,
        (void (*)(void)) kz_gethostfactor,  (void (*)(void)) kz_getmodelfactor,
        (void (*)(void)) kz_info,           (void (*)(void)) kz_indexnames,
        (void (*)(void)) kz_isclustername,  (void (*)(void)) isMasterCrossPlatform,
        (void (*)(void)) kz_sysmsg,         (void (*)(void)) kz_perror,
    };
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++)
        if (calls[i] == NULL)
            return 1;
    printf("public_header: ok\n");
    return 0;
}
