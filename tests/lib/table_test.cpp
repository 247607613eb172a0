// Hash tables, their list primitives and the bit-list expansions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/err.h"
#include "lib/table.h"

namespace {

// A table that is always released, whatever the test does.
struct TableTest : ::testing::Test {
    // Zero-filled so that TearDown has a defined table even if a test never initialises it. Tests
    // that call h_delTab_ themselves are followed by TearDown's second call on the same table, so
    // releasing twice must stay harmless.
    hashTable tab{};
    void TearDown() override { h_delTab_(&tab); }

    // Index of the bucket holding 'ent', or -1.
    int bucketOf(const hashEntry *ent) const
    {
        // Each bucket heads a circular list, so a chain ends when the links lead back to the
        // bucket's own address, not at null. Entries are compared by pointer, not by key, which
        // tells where this very entry was linked.
        for (int i = 0; i < tab.size; i++) {
            const hashEntry *end = reinterpret_cast<const hashEntry *>(&tab.buckets[i]);
            for (const hashEntry *e = tab.buckets[i].forw; e != end; e = e->forw)
                if (e == ent)
                    return i;
        }
        return -1;
    }

    std::vector<std::string> walk()
    {
        std::vector<std::string> keys;
        // The walk state is left unset here: h_firstEnt_ must fill it before h_nextEnt_ may read
        // it. Keys come out in walk order, so callers can compare the exact sequence as well as
        // the count.
        sTab w;
        for (hashEntry *e = h_firstEnt_(&tab, &w); e; e = h_nextEnt_(&w))
            keys.push_back(e->key);
        return keys;
    }
};

TEST_F(TableTest, InitialSizeIsPowerOfTwoAtLeastTwo)
{
    // Zero or a negative wish gives the default of 16. Anything else is rounded up to a power of
    // two, with 2 as the floor: 1 gives 2, 3 gives 4, 17 gives 32.
    struct Case {
        int wanted;
        int size;
    } cases[] = {
        {0, 16}, {-5, 16}, {1, 2}, {2, 2}, {3, 4}, {16, 16}, {17, 32}, {1000, 1024},
    };
    for (const Case &c : cases) {
        h_initTab_(&tab, c.wanted);
        EXPECT_EQ(tab.size, c.size) << "wanted " << c.wanted;
        EXPECT_EQ(tab.numEnts, 0);
        for (int i = 0; i < tab.size; i++) {
            // An empty bucket points at itself in both directions. Loops such as the one in
            // bucketOf rely on this to stop at once.
            EXPECT_EQ(tab.buckets[i].forw, reinterpret_cast<hashEntry *>(&tab.buckets[i]));
            EXPECT_EQ(tab.buckets[i].back, reinterpret_cast<hashEntry *>(&tab.buckets[i]));
        }
        h_delTab_(&tab);
    }
}

TEST_F(TableTest, GrowsAtTwentyFifthKeyAndKeepsEveryKey)
{
    h_initTab_(&tab, 0);
    std::vector<hashEntry *> added;
    for (int i = 0; i < 25; i++) {
        std::string key = "host" + std::to_string(i);
        // Starting from -1, neither 0 nor 1, shows that the call really writes the flag.
        int isNew = -1;
        hashEntry *e = h_addEnt_(&tab, key.c_str(), &isNew);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(isNew, 1);
        EXPECT_EQ(e->data, nullptr);
        added.push_back(e);
        // The limit is one and a half keys per bucket: 24 keys still fit in 16 buckets, and the
        // 25th doubles the array to 32.
        EXPECT_EQ(tab.size, i < 24 ? 16 : 32) << "after " << i + 1 << " keys";
    }
    EXPECT_EQ(tab.numEnts, 25);
    for (int i = 0; i < 25; i++) {
        std::string key = "host" + std::to_string(i);
        // The very same pointers must come back after the growth. Entries are relinked into the
        // new buckets, not copied, so a caller may hold on to an entry while others are added.
        EXPECT_EQ(h_getEnt_(&tab, key.c_str()), added[i]) << key;
    }
    EXPECT_EQ(walk().size(), 25u);
}

TEST_F(TableTest, AddOfExistingKeyReturnsSameEntry)
{
    h_initTab_(&tab, 0);
    int isNew = -1;
    hashEntry *first = h_addEnt_(&tab, "cpu", &isNew);
    EXPECT_EQ(isNew, 1);
    // The data has to come from malloc or its kin, because h_delTab_ in TearDown frees it along
    // with the entry.
    first->data = strdup("payload");
    hashEntry *again = h_addEnt_(&tab, "cpu", &isNew);
    EXPECT_EQ(again, first);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(tab.numEnts, 1);
    EXPECT_STREQ(static_cast<char *>(again->data), "payload");
    EXPECT_EQ(h_addEnt_(&tab, "cpu", nullptr), first);   // the flag is optional
}

TEST_F(TableTest, KeysAreCaseSensitiveCopies)
{
    h_initTab_(&tab, 0);
    char key[] = "Host";
    hashEntry *upper = h_addEnt_(&tab, key, nullptr);
    hashEntry *lower = h_addEnt_(&tab, "host", nullptr);
    EXPECT_NE(upper, lower);
    EXPECT_EQ(tab.numEnts, 2);
    EXPECT_EQ(h_getEnt_(&tab, "HOST"), nullptr);
    key[0] = 'X';   // the table keeps its own copy
    EXPECT_EQ(h_getEnt_(&tab, "Host"), upper);
    EXPECT_EQ(h_getEnt_(&tab, "host"), lower);
}

// With more than 256 buckets a byte taken as signed lands elsewhere than
// the same byte taken as unsigned.
TEST_F(TableTest, BytesAbove127HashAsNegativeValues)
{
    // The buckets follow from multiplying the running value by 128 and adding the next byte, then
    // reducing by the table size. "ab" is the plain ASCII control: 12416 + 98 = 12514, and 12514
    // mod 512 is 226 whichever way bytes are signed.
    struct Case {
        const char *key;
        int bucket;
    } cases[] = {
        {"\x80", 384},        // (2^32 - 128) mod 512; unsigned would give 128
        {"a\x80", 0},         // 97 * 128 - 128 = 12288; unsigned would give 256
        {"\xff\xff", 383},    // (511 * 128 - 1) mod 512; unsigned would give 127
        {"ab", (97 * 128 + 98) % 512},
    };
    h_initTab_(&tab, 512);
    ASSERT_EQ(tab.size, 512);
    for (const Case &c : cases) {
        hashEntry *e = h_addEnt_(&tab, c.key, nullptr);
        EXPECT_EQ(bucketOf(e), c.bucket) << "key of " << strlen(c.key) << " bytes";
        EXPECT_EQ(h_getEnt_(&tab, c.key), e);
    }
}

TEST_F(TableTest, GetOnEmptyTableIsNull)
{
    h_initTab_(&tab, 0);
    EXPECT_EQ(h_getEnt_(&tab, "anything"), nullptr);
    // Adding and deleting one key empties a used table, a different state from a fresh one. The
    // entry is gone after h_delEnt_, so e must not be touched again.
    hashEntry *e = h_addEnt_(&tab, "k", nullptr);
    h_delEnt_(&tab, e);
    EXPECT_EQ(tab.numEnts, 0);
    EXPECT_EQ(h_getEnt_(&tab, "k"), nullptr);
}

// Buckets in index order, each bucket from its back end (the newest first).
TEST_F(TableTest, WalkVisitsBucketsInOrderNewestFirst)
{
    h_initTab_(&tab, 4);
    // 'a'..'h' are 97..104: buckets a1 b2 c3 d0 e1 h0.
    for (const char *k : {"a", "b", "c", "d", "e", "h"})
        h_addEnt_(&tab, k, nullptr);
    // The expected order holds for 4 buckets only. Six keys are just within the limit of one and a
    // half per bucket; a seventh would double the table and redistribute the keys.
    ASSERT_EQ(tab.size, 4);
    EXPECT_EQ(walk(), (std::vector<std::string>{"h", "d", "e", "a", "b", "c"}));

    sTab w;
    hashEntry *e = h_firstEnt_(&tab, &w);
    while (e)
        e = h_nextEnt_(&w);
    EXPECT_EQ(h_nextEnt_(&w), nullptr);   // stays at the end
}

TEST_F(TableTest, WalkOfEmptyTableIsNull)
{
    h_initTab_(&tab, 0);
    // Even when there is nothing to visit, h_firstEnt_ has to set up the walk state, since
    // h_nextEnt_ reads it next.
    sTab w;
    EXPECT_EQ(h_firstEnt_(&tab, &w), nullptr);
    EXPECT_EQ(h_nextEnt_(&w), nullptr);
}

TEST_F(TableTest, DelEntFreesDataRmEntLeavesIt)
{
    h_initTab_(&tab, 0);
    hashEntry *a = h_addEnt_(&tab, "a", nullptr);
    hashEntry *b = h_addEnt_(&tab, "b", nullptr);
    h_addEnt_(&tab, "c", nullptr);
    a->data = malloc(32);                  // freed by h_delEnt_ (a leak checker sees it)
    char *kept = strdup("kept");
    b->data = kept;

    h_delEnt_(&tab, a);
    EXPECT_EQ(tab.numEnts, 2);
    EXPECT_EQ(h_getEnt_(&tab, "a"), nullptr);

    // h_rmEnt_ gives up the entry but not its data, so the caller needs its own pointer to the
    // data beforehand; b is not used after this.
    h_rmEnt_(&tab, b);
    EXPECT_EQ(tab.numEnts, 1);
    EXPECT_EQ(h_getEnt_(&tab, "b"), nullptr);
    EXPECT_STREQ(kept, "kept");            // still the caller's
    free(kept);

    h_delEnt_(&tab, nullptr);
    h_rmEnt_(&tab, nullptr);
    EXPECT_EQ(tab.numEnts, 1);
    EXPECT_EQ(walk(), (std::vector<std::string>{"c"}));
}

// Kept outside the test because the release function receives nothing but the data pointer and so
// has no other place to record it. Clear it before use; its pointers are already freed and serve
// for comparison only.
std::vector<void *> released;
void recordRelease(void *p)
{
    released.push_back(p);
    free(p);
}

TEST_F(TableTest, FreeTabReleasesEveryDataThroughTheFunction)
{
    released.clear();
    h_initTab_(&tab, 2);
    std::set<void *> given;
    for (int i = 0; i < 40; i++) {   // grows several times on the way
        hashEntry *e = h_addEnt_(&tab, ("k" + std::to_string(i)).c_str(), nullptr);
        // Every fourth entry keeps null data, so 10 of the 40 have none and 30 pointers are
        // expected.
        if (i % 4 != 0) {
            e->data = malloc(8);
            given.insert(e->data);
        }
    }
    h_freeTab_(&tab, recordRelease);
    // The set comparison catches a pointer that was missed or never given; the count after it
    // catches one released twice, which a set would hide.
    EXPECT_EQ(std::set<void *>(released.begin(), released.end()), given);
    EXPECT_EQ(released.size(), given.size());   // null data is not handed over
    EXPECT_EQ(tab.numEnts, 0);
    EXPECT_EQ(tab.buckets, nullptr);

    // Usable again once initialised.
    h_initTab_(&tab, 0);
    EXPECT_NE(h_addEnt_(&tab, "again", nullptr), nullptr);
    EXPECT_NE(h_getEnt_(&tab, "again"), nullptr);
}

TEST_F(TableTest, DelTabFreesDataPlainly)
{
    h_initTab_(&tab, 0);
    for (int i = 0; i < 5; i++)
        h_addEnt_(&tab, std::to_string(i).c_str(), nullptr)->data = malloc(16);
    h_delTab_(&tab);   // leak checking shows whether the data went
    EXPECT_EQ(tab.numEnts, 0);
}

TEST_F(TableTest, SingleListTableNeverGrowsAndLosesNothing)
{
    h_initTab_(&tab, 0);
    h_addEnt_(&tab, "before1", nullptr);
    h_addEnt_(&tab, "before2", nullptr);
    int isNew = -1;
    for (int i = 0; i < 40; i++) {
        // The first call folds the 16 buckets into one and must carry the two earlier entries
        // along. From then on the table stays at one bucket, although 42 keys are far beyond the
        // usual limit.
        lh_addEnt_(&tab, ("k" + std::to_string(i)).c_str(), &isNew);
        EXPECT_EQ(isNew, 1);
    }
    EXPECT_EQ(tab.size, 1);
    EXPECT_EQ(tab.numEnts, 42);
    EXPECT_NE(h_getEnt_(&tab, "before1"), nullptr);
    EXPECT_NE(h_getEnt_(&tab, "before2"), nullptr);
    for (int i = 0; i < 40; i++)
        EXPECT_NE(h_getEnt_(&tab, ("k" + std::to_string(i)).c_str()), nullptr) << i;
    lh_addEnt_(&tab, "k7", &isNew);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(walk().size(), 42u);
}

struct Node {
    Node *forw;
    Node *back;
    int id;
};

std::vector<int> forwIds(Node *head)
{
    std::vector<int> ids;
    // The list is circular, so the walk ends on returning to the head, whose own id is never
    // collected. An empty list gives an empty vector.
    for (Node *n = head->forw; n != head; n = n->forw)
        ids.push_back(n->id);
    return ids;
}

TEST(ListTest, InsertAtEndRemoveAndNoOps)
{
    Node head{nullptr, nullptr, 0}, a{nullptr, nullptr, 1}, b{nullptr, nullptr, 2},
        c{nullptr, nullptr, 3};
    initList_(&head);
    EXPECT_EQ(head.forw, &head);
    EXPECT_EQ(head.back, &head);

    // Inserting at the head places the element just before it, which in a ring is the end; hence
    // the order 1, 2, 3 and head.back at the last one.
    insList_(&a, &head);
    insList_(&b, &head);
    insList_(&c, &head);
    EXPECT_EQ(forwIds(&head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(head.back, &c);

    insList_(nullptr, &head);
    insList_(&a, nullptr);
    insList_(&head, &head);
    EXPECT_EQ(forwIds(&head), (std::vector<int>{1, 2, 3}));

    remList_(&b);
    EXPECT_EQ(forwIds(&head), (std::vector<int>{1, 3}));
    EXPECT_EQ(b.forw, &c);   // the removed element keeps its links
    EXPECT_EQ(b.back, &a);

    remList_(nullptr);
    // This takes the head out of the ring and leaves a and c linked to each other. The head still
    // points at them until initList_ links it to itself again.
    remList_(&head);          // no-op only when self-linked: head is not
    initList_(&head);
    remList_(&head);
    EXPECT_EQ(head.forw, &head);
}

char n0[] = "n0", n1[] = "n1", n2[] = "n2";

TEST(BitListTest, ExpandListTakesNamesOfSetBits)
{
    std::vector<std::string> names32;
    for (int i = 0; i < 32; i++)
        names32.push_back("c" + std::to_string(i));
    // These pointers lead into the strings of names32, so that vector must not grow or change
    // while they are in use.
    std::vector<char *> names;
    for (auto &s : names32)
        names.push_back(s.data());

    // Bit i selects names[i], lowest bit first: 0x5 has bits 0 and 2, giving c0 and c2. The masks
    // with bit 31 are negative as int, so the sign must not end or upset the scan.
    struct Case {
        int mask;
        std::vector<std::string> expected;
    } cases[] = {
        {0x5, {"c0", "c2"}},
        {0x1, {"c0"}},
        {(int)0x80000000u, {"c31"}},
        {(int)0x80000002u, {"c1", "c31"}},
    };
    for (const Case &c : cases) {
        char **out = nullptr;
        int n = expandList_(&out, c.mask, names.data());
        ASSERT_EQ(n, (int)c.expected.size()) << std::hex << c.mask;
        std::vector<std::string> got(out, out + n);
        EXPECT_EQ(got, c.expected);
        // Only the array of pointers belongs to the caller; the strings in it are still those
        // passed in, as the pointer comparisons further down show.
        free(out);
    }

    char *sentinel = nullptr;
    char **out = &sentinel;   // must be replaced by null
    EXPECT_EQ(expandList_(&out, 0, names.data()), 0);
    EXPECT_EQ(out, nullptr);

    out = nullptr;
    EXPECT_EQ(expandList_(&out, -1, names.data()), 32);
    EXPECT_EQ(out[31], names[31]);
    free(out);

    // Only three names exist, so the mask may not have a bit above 2; a higher one would index
    // past the array.
    char *three[] = {n0, n1, n2};
    out = nullptr;
    ASSERT_EQ(expandList_(&out, 0x5, three), 2);
    EXPECT_EQ(out[0], n0);
    EXPECT_EQ(out[1], n2);
    free(out);
}

TEST(BitListTest, ExpandList1ReadsBitsAcrossWords)
{
    std::vector<std::string> store;
    for (int i = 0; i < 64; i++)
        store.push_back("h" + std::to_string(i));
    std::vector<char *> names;
    for (auto &s : store)
        names.push_back(s.data());

    // Bit i sits in word i / 32 at position i % 32. So 33 is bit 1 of the second word (0x2), and
    // 39 is bit 7 (0x80).
    struct Case {
        int numBits;
        int words[2];
        std::vector<std::string> expected;
    } cases[] = {
        {40, {0, 0x2}, {"h33"}},
        {40, {0x1, 0x80}, {"h0", "h39"}},
        {34, {0, 0x8}, {}},            // bit 35 lies past the count
        {64, {(int)0x80000000u, (int)0x80000000u}, {"h31", "h63"}},
    };
    for (const Case &c : cases) {
        char *sentinel = nullptr;
        char **out = &sentinel;
        int n = expandList1_(&out, c.numBits, c.words, names.data());
        ASSERT_EQ(n, (int)c.expected.size()) << c.numBits;
        if (n == 0) {
            EXPECT_EQ(out, nullptr);
        } else {
            EXPECT_EQ(std::vector<std::string>(out, out + n), c.expected);
            free(out);
        }
    }

    char *sentinel = nullptr;
    char **out = &sentinel;
    // All bits are set, yet a count of zero or less returns 0 without touching the output pointer.
    // This differs from a positive count with no bit found, where the pointer becomes null.
    int words[1] = {-1};
    EXPECT_EQ(expandList1_(&out, 0, words, names.data()), 0);
    EXPECT_EQ(out, &sentinel);   // left alone
    EXPECT_EQ(expandList1_(&out, -3, words, names.data()), 0);
    EXPECT_EQ(out, &sentinel);
}

}  // namespace
