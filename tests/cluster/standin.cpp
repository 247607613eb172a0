// Stand-in for the programs the daemon starts (zek, the event program):
// appends its argument vector, one argument a line and a blank line after
// it, to the file named by the path of its executable followed by
// ".calls", then waits to be stopped when started as zek (while its
// executable exists), else exits.
// The path is the executable's own, not argv[0]: the event program gets
// only its base name there.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string self = n > 0 ? std::string(exe, n) : std::string(argv[0]);
    std::string path = self + ".calls";
    if (FILE *f = fopen(path.c_str(), "a")) {
        fprintf(f, "pid %d\n", (int)getpid());
        for (int i = 0; i < argc; i++)
            fprintf(f, "%s\n", argv[i]);
        fprintf(f, "\n");
        fclose(f);
    }
    const char *base = strrchr(self.c_str(), '/');
    base = base ? base + 1 : self.c_str();
    if (strcmp(base, "zek") == 0) {
        // zek runs until it is stopped, at most an hour, and no longer
        // than its test's directory exists.
        for (int i = 0; i < 3600 && access(self.c_str(), F_OK) == 0; i++)
            sleep(1);
    }
    return 0;
}
