#include "lib/table.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/err.h"

// List heads and elements of different record types share their first two
// links; every list operation goes through this alias-safe view of them.
struct __attribute__((may_alias)) anyLink {
    anyLink *forw;
    anyLink *back;
};

// Largest bucket count; one more doubling would overflow an int.
static const int HASH_MAX_SIZE = 1 << 30;

void initList_(void *head)
{
    anyLink *h = static_cast<anyLink *>(head);
    if (!h)
        return;
    h->forw = h;
    h->back = h;
}

void insList_(void *entry, void *head)
{
    anyLink *e = static_cast<anyLink *>(entry);
    anyLink *h = static_cast<anyLink *>(head);
    if (!e || !h || e == h)
        return;
    e->back = h->back;
    e->forw = h;
    h->back->forw = e;
    h->back = e;
}

void remList_(void *entry)
{
    anyLink *e = static_cast<anyLink *>(entry);
    if (!e || e->back == e)
        return;
    e->back->forw = e->forw;
    e->forw->back = e->back;
}

// Each byte enters as a signed value, the sum is wrapped to 32 bits and
// the remainder taken unsigned, so that every host computes the same
// bucket for a key with bytes above 127.
static unsigned int hashKey(const char *key, int size)
{
    uint32_t h = 0;
    for (const char *p = key; *p; p++)
        h = (h * 128u + (uint32_t)(int32_t)(signed char)*p) % (uint32_t)size;
    return h;
}

static int bucketCount(int wanted)
{
    if (wanted < 1)
        return HASH_DEFAULT_SIZE;
    int size = 2;
    while (size < wanted && size < HASH_MAX_SIZE)
        size <<= 1;
    return size;
}

// Allocates and links 'size' empty heads; null when memory is short.
static hashLinks *newBuckets(int size)
{
    hashLinks *b = static_cast<hashLinks *>(malloc(sizeof(hashLinks) * (size_t)size));
    if (!b)
        return nullptr;
    for (int i = 0; i < size; i++)
        initList_(&b[i]);
    return b;
}

void h_initTab_(hashTable *tab, int wantedSize)
{
    if (!tab)
        return;
    tab->numEnts = 0;
    tab->size = bucketCount(wantedSize);
    tab->buckets = newBuckets(tab->size);
    if (!tab->buckets) {
        // The adds refuse work on a table without buckets.
        tab->size = 0;
        kzerrno = KZE_NO_MEMORY;
    }
}

static hashEntry *findInBucket(hashLinks *head, const char *key)
{
    hashEntry *end = reinterpret_cast<hashEntry *>(head);
    for (hashEntry *e = head->back; e != end; e = e->back)
        if (strcmp(e->key, key) == 0)
            return e;
    return nullptr;
}

hashEntry *h_getEnt_(hashTable *tab, const char *key)
{
    if (!tab || !key || tab->numEnts == 0 || !tab->buckets || tab->size < 1)
        return nullptr;
    return findInBucket(&tab->buckets[hashKey(key, tab->size)], key);
}

// Doubles the bucket array and rehashes.  When the new array cannot be
// had the table keeps its buckets: it only gets slower.
static void growTab(hashTable *tab)
{
    if (tab->size >= HASH_MAX_SIZE)
        return;
    hashLinks *oldBuckets = tab->buckets;
    int oldSize = tab->size;
    hashLinks *fresh = newBuckets(oldSize * 2);
    if (!fresh)
        return;
    tab->buckets = fresh;
    tab->size = oldSize * 2;
    tab->numEnts = 0;
    for (int i = 0; i < oldSize; i++) {
        hashLinks *head = &oldBuckets[i];
        hashEntry *end = reinterpret_cast<hashEntry *>(head);
        while (head->back != end) {
            hashEntry *e = head->back;
            remList_(e);
            insList_(e, &tab->buckets[hashKey(e->key, tab->size)]);
            tab->numEnts++;
        }
    }
    free(oldBuckets);
}

static hashEntry *addEntry(hashTable *tab, const char *key, int *isNew, bool mayGrow)
{
    if (!tab || !key) {
        kzerrno = KZE_BAD_ARGUMENT;
        return nullptr;
    }
    if (!tab->buckets || tab->size < 1) {
        // A freed (or never allocated) table starts again at the default size.
        h_initTab_(tab, HASH_DEFAULT_SIZE);
        if (!tab->buckets)
            return nullptr;
    }
    hashLinks *head = &tab->buckets[hashKey(key, tab->size)];
    hashEntry *e = findInBucket(head, key);
    if (e) {
        if (isNew)
            *isNew = 0;
        return e;
    }
    if (mayGrow && 2L * tab->numEnts >= 3L * tab->size) {
        growTab(tab);
        head = &tab->buckets[hashKey(key, tab->size)];
    }
    e = static_cast<hashEntry *>(malloc(sizeof(hashEntry)));
    char *copy = e ? strdup(key) : nullptr;
    if (!copy) {
        free(e);
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    e->key = copy;
    e->data = nullptr;
    insList_(e, head);
    tab->numEnts++;
    if (isNew)
        *isNew = 1;
    return e;
}

hashEntry *h_addEnt_(hashTable *tab, const char *key, int *isNew)
{
    return addEntry(tab, key, isNew, true);
}

hashEntry *lh_addEnt_(hashTable *tab, const char *key, int *isNew)
{
    if (tab && tab->buckets && tab->size > 1) {
        // Entries already hashed into other buckets join bucket 0, so that
        // nothing becomes unreachable once the table is a single list.
        hashLinks *first = &tab->buckets[0];
        for (int i = 1; i < tab->size; i++) {
            hashLinks *head = &tab->buckets[i];
            hashEntry *end = reinterpret_cast<hashEntry *>(head);
            while (head->forw != end) {
                hashEntry *e = head->forw;
                remList_(e);
                insList_(e, first);
            }
        }
        tab->size = 1;
    }
    return addEntry(tab, key, isNew, false);
}

void h_rmEnt_(hashTable *tab, hashEntry *ent)
{
    if (!ent)
        return;
    remList_(ent);
    free(ent->key);
    free(ent);
    if (tab)
        tab->numEnts--;
}

void h_delEnt_(hashTable *tab, hashEntry *ent)
{
    if (!ent)
        return;
    free(ent->data);
    h_rmEnt_(tab, ent);
}

void h_freeTab_(hashTable *tab, void (*release)(void *))
{
    if (!tab)
        return;
    if (tab->buckets) {
        for (int i = 0; i < tab->size; i++) {
            hashLinks *head = &tab->buckets[i];
            hashEntry *end = reinterpret_cast<hashEntry *>(head);
            while (head->back != end) {
                hashEntry *e = head->back;
                remList_(e);
                if (e->data) {
                    if (release)
                        release(e->data);
                    else
                        free(e->data);
                }
                free(e->key);
                free(e);
            }
        }
        free(tab->buckets);
    }
    tab->buckets = nullptr;
    tab->numEnts = 0;
    tab->size = 0;
}

void h_delTab_(hashTable *tab)
{
    h_freeTab_(tab, nullptr);
}

hashEntry *h_firstEnt_(hashTable *tab, sTab *walk)
{
    if (!walk)
        return nullptr;
    walk->tab = tab;
    walk->nIndex = 0;
    walk->hEntPtr = nullptr;
    walk->hList = nullptr;
    return h_nextEnt_(walk);
}

// Buckets in index order, each from its back end.
hashEntry *h_nextEnt_(sTab *walk)
{
    if (!walk)
        return nullptr;
    hashTable *tab = walk->tab;
    while (!walk->hList || walk->hEntPtr == reinterpret_cast<hashEntry *>(walk->hList)) {
        if (!tab || !tab->buckets || walk->nIndex >= tab->size)
            return nullptr;
        walk->hList = &tab->buckets[walk->nIndex++];
        walk->hEntPtr = walk->hList->back;
    }
    hashEntry *e = walk->hEntPtr;
    walk->hEntPtr = e->back;
    return e;
}

int expandList_(char ***out, int mask, char **names)
{
    uint32_t bits = (uint32_t)mask;
    int count = __builtin_popcount(bits);
    if (count == 0) {
        *out = nullptr;
        return 0;
    }
    char **list = static_cast<char **>(malloc(sizeof(char *) * (size_t)count));
    if (!list) {
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    int n = 0;
    for (int i = 0; i < 32; i++)
        if (bits & (1u << i))
            list[n++] = names[i];
    *out = list;
    return count;
}

int expandList1_(char ***out, int numBits, const int *bitWords, char **names)
{
    if (numBits < 1)
        return 0;
    char **list = static_cast<char **>(malloc(sizeof(char *) * (size_t)numBits));
    if (!list) {
        kzerrno = KZE_NO_MEMORY;
        return -1;
    }
    int n = 0;
    for (int j = 0; j < numBits; j++)
        if ((uint32_t)bitWords[j / 32] & (1u << (j % 32)))
            list[n++] = names[j];
    if (n == 0) {
        free(list);
        list = nullptr;
    }
    *out = list;
    return n;
}
