// A site's external-resources plug-in, as the tests need it: fixed
// definitions, locations and values for the resource names below.  Built
// in variants: VCL_VERSION gives the interface version it answers;
// VCL_NO_LOC leaves out the location entry, VCL_NO_VERSION the version
// entry.
#include <cstring>

#ifndef VCL_VERSION
#define VCL_VERSION 2
#endif

namespace {

// The definition record the daemon reads: five texts in this order.
struct definition {
    const char *name;
    const char *type;
    const char *interval;
    const char *increasing;
    const char *description;
};

const char kLongDescription[] =
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz";

definition definitions[] = {
    {"extnum", "Numeric", "10", "Y", "External numeric index"},
    {"extdown", "numeric", "20", "n", "Decreasing index"},
    {"extstr", "String", "30", "Y", "External string"},
    {"extflag", "Boolean", nullptr, "", "Static flag"},
    {"extlong", "String", "15", nullptr, kLongDescription},
    {"extshared", "Numeric", "30", "N", "Shared by all hosts"},
    {"extlic", "Numeric", nullptr, "N", "Static licences"},
    {"extnoloc", "Numeric", "40", "N", "Dynamic, each host its own"},
    {"extbadtype", "Float", "10", "Y", "Bad type"},
    {"extzero", "Numeric", "0", "Y", "Interval 0"},
    {"extinc", "Numeric", "10", "maybe", "Bad increasing"},
    {"extnoinc", "Numeric", "10", nullptr, "No increasing"},
};

struct text {
    const char *name;
    const char *value;
};

const text locations[] = {
    {"extshared", "[all]"},
    {"extlic", "5@[all]"},
    {"extstr", "[default]"},
    {"extempty", ""},
    {"extbadloc", "[all"},
};

// 40 characters: one more than a value holds.
const text values[] = {
    {"extnum", "42.5"},
    {"extstr", "up"},
    {"ext39", "123456789012345678901234567890123456789"},
    {"ext40", "1234567890123456789012345678901234567890"},
    {"extnull", nullptr},
};

const char *find(const text *table, size_t n, const char *name, const char *otherwise)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(table[i].name, name) == 0)
            return table[i].value;
    return otherwise;
}

}  // namespace

extern "C" {

#ifndef VCL_NO_VERSION
int voq_vcl_get_eres_version(void)
{
    return VCL_VERSION;
}
#endif

definition *voq_vcl_get_eres_def(const char *name)
{
    for (definition &d : definitions)
        if (strcmp(d.name, name) == 0)
            return &d;
    return nullptr;
}

#ifndef VCL_NO_LOC
const char *voq_vcl_get_eres_loc(const char *name)
{
    return find(locations, sizeof locations / sizeof locations[0], name, nullptr);
}
#endif

const char *voq_vcl_get_eres_val(const char *name)
{
    return find(values, sizeof values / sizeof values[0], name, "7");
}

}
