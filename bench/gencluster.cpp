// Writes the configuration of a generated cluster (clustergen.h) into a
// directory, for timing the daemon on large clusters:
//
//   gencluster DIR HOSTS [PAIRS]
//   DISABLE_HNAME_SERVER=1 time voq -C -d DIR
//
// The local host is host 0; every name is in DIR/hosts.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "clustergen.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s DIR HOSTS [PAIRS]\n", argv[0]);
        return 2;
    }
    int hosts = atoi(argv[2]);
    int pairs = argc > 3 ? atoi(argv[3]) : 0;
    if (hosts < 1 || (pairs != 0 && pairs != 2)) {
        fprintf(stderr, "%s: HOSTS must be 1 or more, PAIRS 0 or 2\n", argv[0]);
        return 2;
    }
    mkdir(argv[1], 0755);
    try {
        clustergen::write(argv[1], hosts, pairs);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
