#include "voq/xdr.h"

#include "lib/err.h"
#include "lib/syslog.h"
#include "lib/xdrmisc.h"
#include "voq/voq.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Smallest encoded pair: the element's length word and two empty strings.
#define RESPAIR_MIN_BYTES 12

// A string field of 'size' bytes: at most size - 1 characters travel.
// Decoding clears the field first and refuses a longer string; encoding
// refuses a field without its NUL.
static bool_t fieldString(XDR *xdrs, char *field, size_t size)
{
    char *sp = field;

    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op == XDR_DECODE)
        field[0] = '\0';
    else if (memchr(field, '\0', size) == nullptr)
        return FALSE;
    return xdr_string(xdrs, &sp, static_cast<u_int>(size - 1));
}

// True when 'count' items of 'itemBytes' bytes each can still follow.
static bool countFits(XDR *xdrs, int count, uint64_t itemBytes)
{
    if (count < 0)
        return false;
    uint64_t need = static_cast<uint64_t>(count) * itemBytes;
    return need <= KZ_MSG_MAX_LEN && xdrHasBytes_(xdrs, static_cast<unsigned int>(need));
}

// ---------------------------------------------------------------- 16-bit codes

unsigned int packLoad16(float value)
{
    double d = value;
    int exponent;

    // Written as "not greater" so that NaN also travels as zero.
    if (!(d > LOAD16_MIN))
        d = LOAD16_MIN;
    if (isUnsetLoad(static_cast<float>(d)))
        return LOAD16_UNSET;
    double mantissa = frexp(d, &exponent);
    unsigned int field = static_cast<unsigned int>(exponent) & 0x1f;
    if (exponent < 0)
        field += 0x20;
    unsigned int code = (field << 10) + static_cast<unsigned int>((mantissa - 0.5) * 2048);
    return code & 0xffff;
}

float unpackLoad16(unsigned int code)
{
    code &= 0xffff;
    if (code == LOAD16_UNSET)
        return UNSET_LOAD;
    int exponent = static_cast<int>((code >> 10) & 0x3f);
    exponent = (exponent & 0x20) ? (exponent & 0x1f) - 32 : exponent & 0x1f;
    float r = static_cast<float>(((code & 0x3ff) / 2048.0 + 0.5) * ldexp(1.0, exponent));
    if (!(r > LOAD16_MIN))
        return 0.0f;
    return r;
}

bool_t xdr_lvector(XDR *xdrs, float *values, int count)
{
    // Six words: values 0..10 two to a word; the low half of the last word
    // repeats value 11 for peers that read it there.
    u_int words[6];

    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op == XDR_ENCODE) {
        for (int k = 0; k < 6; k++) {
            words[k] = packLoad16(values[2 * k]) << 16;
            if (k < 5)
                words[k] += packLoad16(values[2 * k + 1]);
            else if (count > LVECTOR_PACKED)
                words[k] += packLoad16(values[LVECTOR_PACKED]);
        }
    }
    for (int k = 0; k < 6; k++)
        if (!xdr_u_int(xdrs, &words[k]))
            return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
        for (int k = 0; k < 6; k++) {
            values[2 * k] = unpackLoad16(words[k] >> 16);
            if (k < 5)
                values[2 * k + 1] = unpackLoad16(words[k] & 0xffff);
        }
    }
    for (int i = LVECTOR_PACKED; i < count; i++)
        if (!xdr_float(xdrs, &values[i]))
            return FALSE;
    return TRUE;
}

// ---------------------------------------------------------------- loadVector

bool_t xdr_resPair(XDR *xdrs, resPair *pair, QMXHeader *)
{
    if (xdrs->x_op == XDR_DECODE) {
        pair->name = nullptr;
        pair->value = nullptr;
    }
    return xdr_var_string(xdrs, &pair->name) && xdr_var_string(xdrs, &pair->value);
}

// Decoded pairs live in one block that the record keeps from decode to
// decode, enlarged only when a vector brings more: a header holding the
// block's size, the pairs, then their strings.  A vector whose pairs fit
// costs no allocation.
struct pairBlock {
    size_t bytes;   // of the whole block
    size_t pad;     // keeps the pairs after it aligned
};

static pairBlock *blockOf(resPair *pairs)
{
    return pairs ? reinterpret_cast<pairBlock *>(pairs) - 1 : nullptr;
}

void freeResPairs(resPair *pairs, int)
{
    free(blockOf(pairs));
}

static void dropPairs(loadVector *lv)
{
    freeResPairs(lv->resPairs, lv->numResPairs);
    lv->resPairs = nullptr;
    lv->numResPairs = 0;
}

static bool checksumIgnored(void)
{
    return voqParams[VP_QMX_VOQ_IGNORE_CHECKSUM].value != nullptr;
}

// Where a pair's strings go in the block.
struct pairCursor {
    char *next;
    char *end;
};

static bool_t blockString(XDR *xdrs, char **field, pairCursor *cursor)
{
    size_t room = static_cast<size_t>(cursor->end - cursor->next);
    char *sp = cursor->next;
    if (room < 1 || !xdr_string(xdrs, &sp, static_cast<u_int>(room - 1)))
        return FALSE;
    *field = sp;
    cursor->next += strlen(sp) + 1;
    return TRUE;
}

static bool_t xdr_resPairInBlock(XDR *xdrs, resPair *pair, QMXHeader *, pairCursor *cursor)
{
    return blockString(xdrs, &pair->name, cursor) && blockString(xdrs, &pair->value, cursor);
}

// The bytes of 'count' elements from the stream's position, each element's
// length word counting itself; 0 when a length word is missing or below 4,
// or an element reaches past the stream.  The position is kept.
static uint64_t elementBytes(XDR *xdrs, int count)
{
    unsigned int start = XDR_GETPOS(xdrs);
    uint64_t total = 0;
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        u_int elemLen;
        unsigned int at = XDR_GETPOS(xdrs);
        ok = xdr_u_int(xdrs, &elemLen) && elemLen >= 4 && elemLen <= KZ_MSG_MAX_LEN &&
             xdrHasBytes_(xdrs, elemLen - 4) && XDR_SETPOS(xdrs, at + elemLen);
        total += elemLen;
    }
    XDR_SETPOS(xdrs, start);
    return ok ? total : 0;
}

static bool_t decodePairs(XDR *xdrs, loadVector *lv, QMXHeader *hdr, int count)
{
    static const char fname[] = "xdr_loadvector";

    if (count < 1) {
        dropPairs(lv);
        return TRUE;
    }
    // Each pair takes at least its element's length word and two empty
    // strings: a count that promises more than the datagram holds is
    // refused before it sizes an allocation.  The strings of all pairs
    // are no longer than the elements that carry them.
    uint64_t strings = countFits(xdrs, count, RESPAIR_MIN_BYTES) ? elementBytes(xdrs, count) : 0;
    if (strings == 0) {
        dropPairs(lv);
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "xdr_arrayElement");
        return FALSE;
    }
    size_t bytes = sizeof(pairBlock) + static_cast<size_t>(count) * sizeof(resPair) + static_cast<size_t>(strings);
    pairBlock *block = blockOf(lv->resPairs);
    if (!block || block->bytes < bytes) {
        dropPairs(lv);
        block = static_cast<pairBlock *>(malloc(bytes));
        if (block == nullptr) {
            kz_syslog(LOG_ERR, I18N_FUNC_D_FAIL_M, fname, "malloc", static_cast<int>(bytes));
            return FALSE;
        }
        block->bytes = bytes;
    }
    resPair *pairs = reinterpret_cast<resPair *>(block + 1);
    pairCursor cursor = {reinterpret_cast<char *>(pairs + count), reinterpret_cast<char *>(block) + block->bytes};
    lv->resPairs = pairs;
    lv->numResPairs = 0;
    for (int i = 0; i < count; i++) {
        pairs[i].name = pairs[i].value = nullptr;
        if (!xdr_arrayElement(xdrs, &pairs[i], hdr, xdr_resPairInBlock, &cursor)) {
            dropPairs(lv);
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "xdr_arrayElement");
            return FALSE;
        }
    }
    lv->numResPairs = count;
    return TRUE;
}

static bool_t loadVectorFields(XDR *xdrs, loadVector *lv, QMXHeader *hdr);

bool_t xdr_loadvector(XDR *xdrs, loadVector *lv, QMXHeader *hdr)
{
    if (xdrs->x_op == XDR_FREE) {
        dropPairs(lv);
        return TRUE;
    }
    if (xdrs->x_op != XDR_DECODE)
        return loadVectorFields(xdrs, lv, hdr);
    // The block of the previous pairs stays for the new ones; a vector that
    // fails to decode leaves none.
    lv->numResPairs = 0;
    if (loadVectorFields(xdrs, lv, hdr))
        return TRUE;
    dropPairs(lv);
    return FALSE;
}

static bool_t loadVectorFields(XDR *xdrs, loadVector *lv, QMXHeader *hdr)
{
    static const char fname[] = "xdr_loadvector";
    int numResPairs = lv->numResPairs;

    if (!xdr_int(xdrs, &lv->hostNo) || !xdr_u_int(xdrs, &lv->seqNo) ||
        !xdr_int(xdrs, &numResPairs) || !xdr_int(xdrs, &lv->checkSum) ||
        !xdr_int(xdrs, &lv->flags) || !xdr_int(xdrs, &lv->numIndx) ||
        !xdr_int(xdrs, &lv->numUserIndx)) {
        if (xdrs->x_op == XDR_DECODE)
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "xdr_int/xdr_u_int");
        return FALSE;
    }

    if (xdrs->x_op == XDR_DECODE) {
        int ownCheckSum = myClusterPtr != nullptr ? myClusterPtr->checkSum : 0;
        if (!checksumIgnored() && lv->checkSum != ownCheckSum) {
            kz_syslog(LOG_ERR, "%s: Sender has a different configuration", fname);
            return FALSE;
        }
        // The receiver's buffers hold its own counts.
        if (lv->numIndx > allInfo.numIndx || lv->numUserIndx < 0 ||
            lv->numUserIndx > lv->numIndx)
            return FALSE;
    }

    int statusWords = lv->numIndx / 32 + 2;
    for (int i = 0; i < statusWords; i++) {
        if (!xdr_int(xdrs, &lv->status[i])) {
            kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "xdr_int");
            return FALSE;
        }
    }
    if (xdrs->x_op == XDR_DECODE) {
        // A sender with fewer indices sends fewer words; the rest must not
        // keep an earlier sender's bits.
        for (int i = statusWords; i < allInfo.numIndx / 32 + 2; i++)
            lv->status[i] = 0;
    }

    if (!xdr_lvector(xdrs, lv->loadValues, lv->numIndx)) {
        kz_syslog(LOG_ERR, I18N_FUNC_FAIL_M, fname, "xdr_lvector");
        return FALSE;
    }

    if (xdrs->x_op == XDR_DECODE)
        return decodePairs(xdrs, lv, hdr, numResPairs);

    for (int i = 0; i < numResPairs; i++)
        if (!xdr_arrayElement(xdrs, &lv->resPairs[i], hdr, xdr_resPair))
            return FALSE;
    return TRUE;
}

// ---------------------------------------------------------------- masterReg

// Resource bit words an announcement may carry: one bit per entry of the
// list of hosts that report dynamic shared resources, plus slack.
static int resBitCapacity(void)
{
    int entries = 0;
    for (sharedResourceHosts *p = sharedResourceHead; p != nullptr; p = p->next)
        entries++;
    return entries / 32 + 2;
}

bool_t xdr_masterReg(XDR *xdrs, masterReg *reg, QMXHeader *)
{
    if (xdrs->x_op == XDR_FREE) {
        free(reg->resBits);
        reg->resBits = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        reg->resBits = nullptr;

    if (!fieldString(xdrs, reg->clName, sizeof reg->clName) ||
        !fieldString(xdrs, reg->hostName, sizeof reg->hostName) ||
        !xdr_int(xdrs, &reg->flags) || !xdr_u_int(xdrs, &reg->seqNo) ||
        !xdr_int(xdrs, &reg->checkSum) || !xdr_portno(xdrs, &reg->portno) ||
        !xdr_int(xdrs, &reg->reserved) || !xdr_int(xdrs, &reg->numResWords))
        return FALSE;

    if (xdrs->x_op == XDR_DECODE) {
        if (reg->numResWords < 0 || reg->numResWords > resBitCapacity() ||
            !countFits(xdrs, reg->numResWords, 4))
            return FALSE;
        if (reg->numResWords == 0)
            return TRUE;
        reg->resBits =
            static_cast<int *>(calloc(static_cast<size_t>(reg->numResWords), sizeof(int)));
        if (reg->resBits == nullptr)
            return FALSE;
    }
    for (int i = 0; i < reg->numResWords; i++)
        if (!xdr_int(xdrs, &reg->resBits[i]))
            return FALSE;
    return TRUE;
}

// ---------------------------------------------------------------- statInfo

bool_t xdr_statInfo(XDR *xdrs, statInfo *info, QMXHeader *hdr)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_int(xdrs, &info->maxCpus) || !xdr_int(xdrs, &info->maxMem) ||
        !xdr_int(xdrs, &info->nDisks) || !xdr_portno(xdrs, &info->portno) ||
        !xdr_short(xdrs, &info->hostNo) || !xdr_int(xdrs, &info->maxSwap) ||
        !xdr_int(xdrs, &info->maxTmp))
        return FALSE;
    int version = hdr != nullptr ? hdr->version : QMX_VERSION;
    if (version < 3) {
        if (xdrs->x_op == XDR_DECODE)
            info->reservedFloat = 1.0f;
        return TRUE;
    }
    return xdr_float(xdrs, &info->reservedFloat);
}

// ---------------------------------------------------------------- clusterReg

bool_t xdr_clusterReg(XDR *xdrs, clusterReg *reg, QMXHeader *)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (xdrs->x_op == XDR_DECODE) {
        reg->addr = 0;
        reg->portno = 0;
    }
    // xdr_address and xdr_portno refuse a block longer than the field.
    return fieldString(xdrs, reg->clName, sizeof reg->clName) &&
           fieldString(xdrs, reg->hostName, sizeof reg->hostName) &&
           xdr_address(xdrs, &reg->addr) && xdr_portno(xdrs, &reg->portno);
}

// ---------------------------------------------------------------- host and load lists

bool_t xdr_linfoEntry(XDR *xdrs, linfoEntry *entry, QMXHeader *, int numIndx)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (numIndx < 0 || entry->load == nullptr || entry->status == nullptr)
        return FALSE;
    // The host number is a short in one word.
    if (!xdr_int(xdrs, &entry->hostNo) || entry->hostNo < INT16_MIN || entry->hostNo > INT16_MAX)
        return FALSE;
    if (!xdr_lvector(xdrs, entry->load, numIndx))
        return FALSE;
    int words = numIndx / 32 + 2;
    for (int i = 0; i < words; i++)
        if (!xdr_int(xdrs, &entry->status[i]))
            return FALSE;
    return TRUE;
}

int linfoEntryBytes(int numIndx)
{
    int floats = numIndx > LVECTOR_PACKED ? numIndx - LVECTOR_PACKED : 0;
    return 4 + 6 * 4 + 4 * floats + 4 * (numIndx / 32 + 2);
}

int hinfoRowMaxBytes(int numIndx, int resWords)
{
    // Name, the type and size words, resClass, windows, thresholds, five
    // words, the resource count, its words and the last word.
    return (4 + KZ_HOSTNAME_LEN) + 12 + (4 + KZ_WINDOWS_LEN) + 4 * numIndx + 20 + 4 + 4 * resWords + 4;
}

bool_t xdr_hinfoReply(XDR *xdrs, hinfoReply *reply, QMXHeader *hdr, int numIndx)
{
    if (xdrs->x_op != XDR_ENCODE)
        return xdrs->x_op == XDR_FREE;
    if (reply->count < 0 || (reply->count > 0 && reply->rows == nullptr) || !xdr_int(xdrs, &reply->count))
        return FALSE;
    for (int i = 0; i < reply->count; i++)
        if (!xdr_shortHInfo(xdrs, &reply->rows[i], hdr, &numIndx))
            return FALSE;
    return TRUE;
}

bool_t xdr_linfoReply(XDR *xdrs, linfoReply *reply, QMXHeader *hdr, int numIndx)
{
    if (xdrs->x_op != XDR_ENCODE)
        return xdrs->x_op == XDR_FREE;
    if (reply->count < 0 || (reply->count > 0 && reply->entries == nullptr) || !xdr_int(xdrs, &reply->count))
        return FALSE;
    for (int i = 0; i < reply->count; i++)
        if (!xdr_linfoEntry(xdrs, &reply->entries[i], hdr, numIndx))
            return FALSE;
    return TRUE;
}
