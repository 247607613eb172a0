// Helpers shared by the tests: scratch directories, files, processes.
#ifndef VOQ_TESTS_TESTUTIL_H
#define VOQ_TESTS_TESTUTIL_H

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testutil {

// A scratch directory removed with everything in it when it goes away.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void writeFile(const std::string &path, const std::string &text, int mode = 0644);
std::string readFile(const std::string &path);
bool fileExists(const std::string &path);

// Scoped environment variable: set (or unset with a null value) for the
// lifetime of the object, restored afterwards.
struct ScopedEnv {
    std::string name;
    bool had;
    std::string old;
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
};

struct RunResult {
    int status = -1;       // exit status 0..255, or -1 when killed/timed out
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;   // added or replaced
    std::vector<std::string> unsetEnv;
    int timeoutMs = 20000;
    int uid = -1;                              // run as this user when >= 0
};

// Runs argv[0] with the arguments; returns its exit status and output.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

// The source tree's examples directory.
std::string examplesDir();

// This machine's host name.
std::string hostName();

// Writes the example configuration into 'dir' the way the set-up script
// does: paths filled in, the example host renamed to 'host' (this
// machine's name by default).  The directory is made readable by all.
void writeExampleConfig(const std::string &dir, const std::string &logDir,
                        const std::string &host = "");

// Waits until 'pred' holds, polling every 20 ms, for at most 'ms'.
bool waitFor(const std::function<bool()> &pred, int ms);

}  // namespace testutil

#endif
