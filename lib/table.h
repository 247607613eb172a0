// String-keyed hash tables on circular doubly linked lists.
#ifndef KZ_LIB_TABLE_H
#define KZ_LIB_TABLE_H

// Every list element and list head begins with these two links.
struct listLink {
    listLink *forw;
    listLink *back;
};

struct hashEntry {
    hashEntry *forw;
    hashEntry *back;
    void *data;       // the caller's; freed with the entry by the removals
    char *key;        // the entry's own copy
};

struct hashLinks {
    hashEntry *forw;
    hashEntry *back;
};

struct hashTable {
    hashLinks *buckets;
    int numEnts;
    int size;         // a power of two, at least 2
};

struct sTab {          // state of a walk over all entries
    hashTable *tab;
    int nIndex;
    hashEntry *hEntPtr;
    hashLinks *hList;
};

#define HASH_DEFAULT_SIZE 16

void initList_(void *head);
void insList_(void *entry, void *head);
void remList_(void *entry);

void h_initTab_(hashTable *tab, int wantedSize);
hashEntry *h_getEnt_(hashTable *tab, const char *key);
hashEntry *h_addEnt_(hashTable *tab, const char *key, int *isNew);
hashEntry *lh_addEnt_(hashTable *tab, const char *key, int *isNew);
void h_delEnt_(hashTable *tab, hashEntry *ent);
void h_rmEnt_(hashTable *tab, hashEntry *ent);
void h_freeTab_(hashTable *tab, void (*release)(void *));
void h_delTab_(hashTable *tab);
hashEntry *h_firstEnt_(hashTable *tab, sTab *walk);
hashEntry *h_nextEnt_(sTab *walk);

int expandList_(char ***out, int mask, char **names);
int expandList1_(char ***out, int numBits, const int *bitWords, char **names);

#endif
