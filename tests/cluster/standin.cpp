// Stand-in for the programs the daemon starts (zek, the event program):
// appends its argument vector, one argument a line and a blank line after
// it, to the file named by its own path followed by ".calls", then waits
// to be stopped when started as zek, else exits.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    std::string path = std::string(argv[0]) + ".calls";
    if (FILE *f = fopen(path.c_str(), "a")) {
        fprintf(f, "pid %d\n", (int)getpid());
        for (int i = 0; i < argc; i++)
            fprintf(f, "%s\n", argv[i]);
        fprintf(f, "\n");
        fclose(f);
    }
    const char *base = strrchr(argv[0], '/');
    base = base ? base + 1 : argv[0];
    if (strcmp(base, "zek") == 0) {
        // zek runs until it is stopped, at most an hour.
        for (int i = 0; i < 3600; i++)
            sleep(1);
    }
    return 0;
}
