// The conditional configuration reader on arbitrary files.  The first
// input byte sets the conditions (bit n % 6 of it makes the n-th listed
// condition true) and picks how the selected lines are read (bits 6 and
// 7): as logical lines, as raw lines, or by the section operations the
// way a section reader calls them, with exact 0 or 1.  The rest is the
// file.  Everything is freed after every input, so that what is left is
// a leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/confmisc.h"
#include "lib/kz.h"
#include "lib/syslog.h"
#include "lib/words.h"

namespace {

std::string dir;
std::string path;

void removeScratch(void)
{
    unlink(path.c_str());
    rmdir(dir.c_str());
}

void freeValues(keylist *keys)
{
    for (keylist *k = keys; k->key; ++k) {
        free(k->value);
        k->value = nullptr;
    }
}

// Sections as the readers of the cluster files read them: KEY = value
// sections, vertical sections with a header and rows, skipped sections.
void readSections(condConf *handle, int exact)
{
    keylist keys[] = {{"NAME", nullptr, -1}, {"ARGS", nullptr, -1}, {"VALUE", nullptr, -1}, {nullptr, nullptr, -1}};
    int counter = 0;
    while (char *rest = getBeginLine_conf(handle, &counter)) {
        char *cursor = rest;
        char *word = getNextWord_(&cursor);
        std::string section = word ? word : "";
        char *line = getNextLineC_conf(handle, &counter, 1);
        if (!line)
            break;
        if (isSectionEnd(line, path.c_str(), &counter, section.c_str()))
            continue;
        if (std::string(line).find('=') != std::string::npos) {
            readHvalues_conf(keys, line, handle, path.c_str(), &counter, exact, section.c_str());
        } else if (keyMatch(keys, line, exact)) {
            while ((line = getNextLineC_conf(handle, &counter, 1)) != nullptr &&
                   !isSectionEnd(line, path.c_str(), &counter, section.c_str()))
                mapValues(keys, line);
        } else {
            doSkipSection_conf(handle, &counter, path.c_str(), section.c_str());
        }
        freeValues(keys);
    }
    freeValues(keys);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/voqwconffuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    dir = tmpl;
    path = dir + "/c.conf";
    atexit(removeScratch);
    kz_openlog("wconffuzz", nullptr, 1, "LOG_EMERG");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    FILE *fp = fopen(path.c_str(), "w");
    if (!fp)
        abort();
    if (size > 1 && fwrite(data + 1, 1, size - 1, fp) != size - 1)
        abort();
    fclose(fp);

    condConf *handle = kz_getconf(path.c_str());
    if (!handle)
        return 0;
    for (int i = 0; i < handle->numConds; ++i)
        handle->condValues[i] = (data[0] >> (i % 6)) & 1;
    int counter = 0;
    switch (data[0] >> 6) {
    case 0:
    case 1:
        while (getNextLineC_conf(handle, &counter, data[0] >> 6 == 0 ? 1 : 0))
            ;
        break;
    default:
        readSections(handle, data[0] >> 6 == 3);
        break;
    }
    kz_freeconf(handle);
    return 0;
}
