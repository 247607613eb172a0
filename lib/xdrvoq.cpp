/*
 * Encodes, decodes and frees request and reply records about hosts, load, resources and clusters,
 * with x_op choosing the direction. Replies with tables nest: the reply routine passes its rows
 * through xdr_arrayElement to a row routine. Some decoders keep their memory in a static block per
 * record type, which the next decode of that type replaces, so such a record must be used up or
 * copied before then. Others give the record allocations of its own, released by XDR_FREE. Because
 * of the statics, two decodes must not run at the same time.
 */
#include "lib/xdrvoq.h"

#include "lib/err.h"
#include "lib/syslog.h"
#include "lib/xdrmisc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(enum_t) == sizeof(int), "enumerations travel as ints");

// Set to 1 by decodeShortHInfo when a host row carries HI_FLAG_SHARED_RESOURCE; a later row
// without the flag does not clear it.
int sharedResConfigured_ = 0;

// Type and model codes of shortHInfo: the largest code a peer of the
// version understands; a number beyond it is sent as the limit itself,
// which the peer reads as unknown.
#define OLD_TYPE_LIMIT 25
#define OLD_MODEL_LIMIT 30
#define CODE_LIMIT 128
// Bit 15 of the type code: a run-window text follows.
#define WINDOWS_FOLLOW 0x8000

// One allocation per reply record type.
static placeHostEntry *placeReplyBlock;
// Kept apart from placeReplyBlock although the rows have the same type, so decoding a jobXfer
// leaves the rows of an earlier placeReply intact.
static placeHostEntry *jobXferBlock;
static void *loadReplyBlock;
static void *hostInfoReplyBlock;
// Serves every shortKzInfo decode, including the tables inside hostInfoReply, clusterInfoReply and
// cInfo. Decoding one of these therefore invalidates the names that an earlier one handed out.
static void *shortKzInfoBlock;
static resourceItem *kzInfoBlock;
// debugReq's host name, allocated at the first decode.
static char *debugHostName;

static bool_t xdrEnum(XDR *xdrs, int *value)
{
    // The cast relies on enum_t having the size of an int, which the assertion at the top checks.
    return xdr_enum(xdrs, reinterpret_cast<enum_t *>(value));
}

// A string field of 'size' bytes.  Decoding refuses a string that would
// not fit with its NUL; encoding refuses a field without one.
static bool_t fixedString(XDR *xdrs, char *field, size_t size)
{
    char *sp = field;

    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    // Emptying the field first means that a failed decode leaves a valid empty string. The encoder
    // needs the NUL inside the field because xdr_string measures the text itself.
    if (xdrs->x_op == XDR_DECODE)
        field[0] = '\0';
    else if (memchr(field, '\0', size) == nullptr)
        return FALSE;
    return xdr_string(xdrs, &sp, static_cast<u_int>(size - 1));
}

// Encodes a text held by pointer; null travels as the empty string.
static bool_t encodeText(XDR *xdrs, const char *text, u_int bound)
{
    // xdr_string takes a writable pointer for both directions; when encoding it only reads the
    // text, so casting const away has no effect on it.
    char *sp = const_cast<char *>(text != nullptr ? text : "");
    return xdr_string(xdrs, &sp, bound);
}

// True when 'count' rows of at least 'rowBytes' bytes each, plus 'extra'
// bytes, can still follow in the stream.  A count from the wire sizes an
// allocation only after this holds.
static bool countFits(XDR *xdrs, int count, uint64_t rowBytes, uint64_t extra = 0)
{
    // The division bounds the product before it is formed, and the 64-bit sum cannot wrap because
    // both terms are at most KZ_MSG_MAX_LEN. For 10 rows of 12 bytes and 4 extra, 124 bytes must
    // still follow.
    if (count < 0 || extra > KZ_MSG_MAX_LEN ||
        (rowBytes > 0 && static_cast<uint64_t>(count) > KZ_MSG_MAX_LEN / rowBytes))
        return false;
    uint64_t need = static_cast<uint64_t>(count) * rowBytes + extra;
    if (need > KZ_MSG_MAX_LEN)
        return false;
    return xdrHasBytes_(xdrs, static_cast<unsigned int>(need));
}

// Frees a record type's allocation when the record points into it.
template <typename T>
static void releaseBlock(T **block, const void *recordPtr)
{
    // The comparison spares the block when the record was filled by the caller, or by an earlier
    // decode whose block has since been replaced. It needs the record's pointer to be the block's
    // first byte.
    if (*block != nullptr && static_cast<const void *>(*block) == recordPtr) {
        free(*block);
        *block = nullptr;
    }
}

template <typename T>
static void dropBlock(T **block)
{
    // Frees without asking who points into the block, for decoders that are about to replace it or
    // that failed halfway. Free accepts the null of a type not decoded yet.
    free(*block);
    *block = nullptr;
}

static bool_t floats(XDR *xdrs, float *values, int count)
{
    for (int i = 0; i < count; i++)
        if (!xdr_float(xdrs, &values[i]))
            return FALSE;
    return TRUE;
}

static bool_t ints(XDR *xdrs, int *values, int count)
{
    for (int i = 0; i < count; i++)
        if (!xdr_int(xdrs, &values[i]))
            return FALSE;
    return TRUE;
}

// ---------------------------------------------------------------- decisionReq

static void freeHostNames(decisionReq *req)
{
    // The count must still be the one the array was decoded with. The pointer test covers a record
    // whose decode stopped after the count was read but before the names were stored.
    if (req->hostNames != nullptr) {
        for (int i = 0; i < req->numHostNames; i++)
            free(req->hostNames[i]);
        free(req->hostNames);
        req->hostNames = nullptr;
    }
}

// Carries the scalar fields first and the host names last, with their count just before them.
// Decoded names are separate allocations owned by the record, so the caller has to run XDR_FREE,
// which finds them through numHostNames.
bool_t xdr_decisionReq(XDR *xdrs, decisionReq *req, QMXHeader *)
{
    if (xdrs->x_op == XDR_FREE) {
        freeHostNames(req);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        req->hostType[0] = '\0';
        req->resReq[0] = '\0';
        req->hostNames = nullptr;
    }
    if (!xdrEnum(xdrs, &req->selectScope) || !xdr_int(xdrs, &req->options) ||
        !fixedString(xdrs, req->hostType, sizeof req->hostType) ||
        !xdr_int(xdrs, &req->numHosts) || !fixedString(xdrs, req->resReq, sizeof req->resReq) ||
        !xdr_int(xdrs, &req->numHostNames))
        return FALSE;

    if (xdrs->x_op == XDR_ENCODE) {
        if (req->numHostNames < 0 || (req->numHostNames > 0 && req->hostNames == nullptr))
            return FALSE;
        return xdr_array_string(xdrs, req->hostNames, KZ_HOSTNAME_LEN, req->numHostNames);
    }

    // Every name takes at least its length word.
    if (!countFits(xdrs, req->numHostNames, 4))
        return FALSE;
    // One pointer more than the count keeps the array null-terminated and the allocation non-empty
    // for a count of 0.
    char **names = static_cast<char **>(
        calloc(static_cast<size_t>(req->numHostNames) + 1, sizeof(char *)));
    if (names == nullptr)
        return FALSE;
    if (!xdr_array_string(xdrs, names, KZ_HOSTNAME_LEN, req->numHostNames)) {
        // Freeing the pointer array is enough, because xdr_array_string has already released the
        // names it read before the one that failed.
        free(names);
        return FALSE;
    }
    req->hostNames = names;
    return TRUE;
}

// ---------------------------------------------------------------- placement

bool_t xdr_placeHostEntry(XDR *xdrs, placeHostEntry *entry, QMXHeader *)
{
    return fixedString(xdrs, entry->hostName, sizeof entry->hostName) &&
           xdr_int(xdrs, &entry->numPlaced);
}

// Smallest placeHostEntry element on the wire: length word, empty name,
// count.
#define PLACE_ROW_MIN 12

// The rows shared by placeReply and jobXfer.  Decoding allocates them
// into 'block'; 0 with kzerrno KZE_NO_MEMORY when that fails.
static bool_t placeRows(XDR *xdrs, int numHosts, placeHostEntry **rows, placeHostEntry **block,
                        QMXHeader *hdr, bool *noMemory)
{
    if (xdrs->x_op == XDR_ENCODE) {
        if (numHosts < 0 || (numHosts > 0 && *rows == nullptr))
            return FALSE;
        for (int i = 0; i < numHosts; i++)
            if (!xdr_arrayElement(xdrs, &(*rows)[i], hdr, xdr_placeHostEntry))
                return FALSE;
        return TRUE;
    }

    *rows = nullptr;
    // The old block goes before the new count is tested, so even a failed decode takes the rows of
    // the previous record of this type away.
    dropBlock(block);
    if (!countFits(xdrs, numHosts, PLACE_ROW_MIN))
        return FALSE;
    *block = static_cast<placeHostEntry *>(
        calloc(static_cast<size_t>(numHosts) + 1, sizeof(placeHostEntry)));
    // The flag lets a caller tell a lack of memory from a malformed stream. xdr_jobXfer turns it
    // into kzerrno; xdr_placeReply does not look at it.
    if (*block == nullptr) {
        *noMemory = true;
        return FALSE;
    }
    for (int i = 0; i < numHosts; i++) {
        if (!xdr_arrayElement(xdrs, &(*block)[i], hdr, xdr_placeHostEntry)) {
            dropBlock(block);
            return FALSE;
        }
    }
    *rows = *block;
    return TRUE;
}

bool_t xdr_placeReply(XDR *xdrs, placeReply *reply, QMXHeader *hdr)
{
    bool noMemory = false;

    if (xdrs->x_op == XDR_FREE) {
        releaseBlock(&placeReplyBlock, reply->placeInfo);
        reply->placeInfo = nullptr;
        return TRUE;
    }
    // Cleared before the first read, so a decode that fails at the count does not leave a pointer
    // from an earlier use in the record.
    if (xdrs->x_op == XDR_DECODE)
        reply->placeInfo = nullptr;
    if (!xdr_int(xdrs, &reply->numHosts))
        return FALSE;
    return placeRows(xdrs, reply->numHosts, &reply->placeInfo, &placeReplyBlock, hdr, &noMemory);
}

bool_t xdr_jobXfer(XDR *xdrs, jobXfer *xfer, QMXHeader *hdr)
{
    bool noMemory = false;

    if (xdrs->x_op == XDR_FREE) {
        releaseBlock(&jobXferBlock, xfer->placeInfo);
        xfer->placeInfo = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        xfer->placeInfo = nullptr;
    if (!xdr_int(xdrs, &xfer->numHosts) || !fixedString(xdrs, xfer->resReq, sizeof xfer->resReq))
        return FALSE;
    if (placeRows(xdrs, xfer->numHosts, &xfer->placeInfo, &jobXferBlock, hdr, &noMemory))
        return TRUE;
    if (noMemory)
        kzerrno = KZE_NO_MEMORY;
    return FALSE;
}

// ---------------------------------------------------------------- load

static int statusWords(int numIndices)
{
    // Sender, receiver and the allocation in xdr_loadReply must agree on this number: 11 indices
    // give 2 words, 32 give 3 and 64 give 4.
    return numIndices / 32 + 2;
}

// Fills areas that the caller provides: 'status' needs statusWords(count) ints and 'load' needs
// 'count' floats before the call, in both directions. The number of indices is not part of the
// row, so it comes in through the extra argument.
bool_t xdr_loadRow(XDR *xdrs, loadRow *row, QMXHeader *, int *numIndices)
{
    int count = *numIndices;

    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (count < 0 || row->status == nullptr || (count > 0 && row->load == nullptr))
        return FALSE;
    return fixedString(xdrs, row->hostName, sizeof row->hostName) &&
           ints(xdrs, row->status, statusWords(count)) && floats(xdrs, row->load, count);
}

// Carries the two counts, the index names, one row per host and the flags word. A decoded reply
// lives in a single block, so indexNames, loadMatrix and the arrays inside the rows become invalid
// together, on XDR_FREE or at the next decode.
bool_t xdr_loadReply(XDR *xdrs, loadReply *reply, QMXHeader *hdr)
{
    if (xdrs->x_op == XDR_FREE) {
        releaseBlock(&loadReplyBlock, reply->indexNames);
        reply->indexNames = nullptr;
        reply->loadMatrix = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        reply->indexNames = nullptr;
        reply->loadMatrix = nullptr;
    }
    if (!xdr_int(xdrs, &reply->numHosts) || !xdr_int(xdrs, &reply->numIndices))
        return FALSE;
    int numHosts = reply->numHosts;
    int numIndices = reply->numIndices;

    if (xdrs->x_op == XDR_ENCODE) {
        if (numHosts < 0 || numIndices < 0 || (numIndices > 0 && reply->indexNames == nullptr) ||
            (numHosts > 0 && reply->loadMatrix == nullptr))
            return FALSE;
        for (int i = 0; i < numIndices; i++)
            if (!encodeText(xdrs, reply->indexNames[i], MAXKZNAMELEN - 1))
                return FALSE;
        for (int i = 0; i < numHosts; i++)
            if (!xdr_arrayElement(xdrs, &reply->loadMatrix[i], hdr, xdr_loadRow, &numIndices))
                return FALSE;
        return xdr_int(xdrs, &reply->flags);
    }

    dropBlock(&loadReplyBlock);
    if (numHosts < 0 || numIndices < 0)
        return FALSE;
    // With 11 indices a row has 2 status words and takes at least 8 + 4 * 13 = 60 bytes; 2 hosts
    // and the 11 name lengths then need 2 * 60 + 44 = 164 bytes in the stream.
    int words = statusWords(numIndices);
    // Each name takes its length word; each row its element length, its
    // name's length word, the status words and the values.
    uint64_t rowMin = 8 + 4 * static_cast<uint64_t>(words + numIndices);
    if (!countFits(xdrs, numIndices, 4) ||
        !countFits(xdrs, numHosts, rowMin, 4 * static_cast<uint64_t>(numIndices)))
        return FALSE;

    // One block: name pointers, rows, status words, values, name slots.
    size_t nameCount = static_cast<size_t>(numIndices);
    size_t hostCount = static_cast<size_t>(numHosts);
    // The parts are laid out by falling alignment, pointers and rows first, then the 4-byte words,
    // then the characters, so that no padding is needed between them. Changing the order would
    // misalign a part.
    size_t ptrBytes = (nameCount + 1) * sizeof(char *);
    size_t rowBytes = hostCount * sizeof(loadRow);
    size_t statusBytes = hostCount * static_cast<size_t>(words) * sizeof(int);
    size_t loadBytes = hostCount * nameCount * sizeof(float);
    size_t slotBytes = nameCount * MAXKZNAMELEN;
    char *block = static_cast<char *>(
        calloc(ptrBytes + rowBytes + statusBytes + loadBytes + slotBytes + 1, 1));
    if (block == nullptr)
        return FALSE;
    loadReplyBlock = block;
    // The name pointers come first so that indexNames equals the block's address, which is what
    // releaseBlock compares on XDR_FREE.
    char **names = reinterpret_cast<char **>(block);
    loadRow *rows = reinterpret_cast<loadRow *>(block + ptrBytes);
    int *status = reinterpret_cast<int *>(block + ptrBytes + rowBytes);
    float *load = reinterpret_cast<float *>(block + ptrBytes + rowBytes + statusBytes);
    char *slots = block + ptrBytes + rowBytes + statusBytes + loadBytes;

    for (size_t i = 0; i < nameCount; i++) {
        names[i] = slots + i * MAXKZNAMELEN;
        if (!fixedString(xdrs, names[i], MAXKZNAMELEN))
            goto fail;
    }
    for (size_t i = 0; i < hostCount; i++) {
        // Each row gets its slices before it is decoded, because xdr_loadRow refuses a row without
        // them. With 2 words per row, row 3 starts at status word 6.
        rows[i].status = status + i * static_cast<size_t>(words);
        rows[i].load = load + i * nameCount;
        if (!xdr_arrayElement(xdrs, &rows[i], hdr, xdr_loadRow, &numIndices))
            goto fail;
    }
    // The encoder sends the flags to every peer, but a sender below version 5 has none, so the
    // field starts at 0 and the word is read only from version 5 on.
    reply->flags = 0;
    if (hdr != nullptr && hdr->version >= 5 && !xdr_int(xdrs, &reply->flags))
        goto fail;
    // The pointers are stored only when the whole reply has been read; until then the record holds
    // null and a failure can drop the block.
    reply->indexNames = names;
    reply->loadMatrix = rows;
    return TRUE;

fail:
    dropBlock(&loadReplyBlock);
    return FALSE;
}

// ---------------------------------------------------------------- host information

static int clampCode(int code, int limit)
{
    // A negative code is sent as the limit as well: with limit 30, both -1 and 40 become 30, while
    // 7 stays 7.
    return code < 0 || code > limit ? limit : code;
}

static bool_t encodeShortHInfo(XDR *xdrs, shortHInfo *info, QMXHeader *hdr, int numIndices)
{
    int version = hdr != nullptr ? hdr->version : QMX_VERSION;
    int typeCode = clampCode(info->hostType, version < 6 ? OLD_TYPE_LIMIT : CODE_LIMIT);
    int modelCode = clampCode(info->hostModel, version < 6 ? OLD_MODEL_LIMIT : CODE_LIMIT);
    // A text that starts with '-' stands for no run windows, which is also what the decoder stores
    // when none were sent.
    bool hasWindows = info->windows != nullptr && info->windows[0] != '-';

    if (hasWindows)
        typeCode |= WINDOWS_FOLLOW;
    // The type takes the upper half and the model the lower one, so type 3 and model 7 with a
    // window text give 0x80030007. Clamping to at most 128 keeps the type clear of the window bit.
    uint32_t codes = static_cast<uint32_t>(typeCode) << 16 | static_cast<uint32_t>(modelCode);
    // Only the low 16 bits of the memory size fit here: 70000 goes out as 4464. xdr_hostInfoReply
    // sends the full value after the rows.
    uint32_t sizes = static_cast<uint32_t>(info->maxMem & 0xffff) << 16 |
                     static_cast<uint32_t>(info->maxCpus & 0xffff);

    if (logclass & LC_TRACE)
        kz_syslog(LOG_DEBUG2, "xdr_shortHInfo: host <%s>  type = %d, model = %d", info->hostName,
                  typeCode, modelCode);

    // Tested before the first write, so a row that cannot be completed puts nothing into the
    // stream.
    if (numIndices > 0 && info->busyThreshold == nullptr)
        return FALSE;
    if (!fixedString(xdrs, info->hostName, sizeof info->hostName) ||
        !xdr_u_int32_t(xdrs, &codes) || !xdr_u_int32_t(xdrs, &sizes) ||
        !xdr_int(xdrs, &info->resClass))
        return FALSE;
    if (hasWindows && !encodeText(xdrs, info->windows, KZ_WINDOWS_LEN - 1))
        return FALSE;
    if (!floats(xdrs, info->busyThreshold, numIndices) || !xdr_int(xdrs, &info->flags) ||
        !xdr_int(xdrs, &info->rexPriority) || !xdr_int(xdrs, &info->nDisks) ||
        !xdr_int(xdrs, &info->maxSwap) || !xdr_int(xdrs, &info->maxTmp))
        return FALSE;
    // The row for a peer of version 3 or lower ends here, without bit words and the reserved word.
    if (version <= 3)
        return TRUE;
    int reserved = 0;
    if (info->nRInt < 0 || (info->nRInt > 0 && info->resBitMaps == nullptr))
        return FALSE;
    return xdr_int(xdrs, &info->nRInt) && ints(xdrs, info->resBitMaps, info->nRInt) &&
           xdr_int(xdrs, &reserved);
}

static bool_t decodeShortHInfo(XDR *xdrs, shortHInfo *info, QMXHeader *hdr, int numIndices)
{
    int version = hdr != nullptr ? hdr->version : QMX_VERSION;
    // On entry nRInt tells how many words the caller's resBitMaps can hold. It is saved now
    // because the field is overwritten by the count from the stream.
    int capacity = info->nRInt;
    uint32_t codes, sizes;

    if (info->windows == nullptr || (numIndices > 0 && info->busyThreshold == nullptr))
        return FALSE;
    if (!fixedString(xdrs, info->hostName, sizeof info->hostName) ||
        !xdr_u_int32_t(xdrs, &codes) || !xdr_u_int32_t(xdrs, &sizes) ||
        !xdr_int(xdrs, &info->resClass))
        return FALSE;
    // The top bit of the word is bit 15 of the type code. It has to be tested before anything else
    // is read, since the window text, when present, comes next in the stream.
    if (codes & 0x80000000u) {
        if (!fixedString(xdrs, info->windows, KZ_WINDOWS_LEN))
            return FALSE;
    } else {
        strcpy(info->windows, "-");
    }
    // The mask takes the window bit off again: 0x80030007 yields type 3 and model 7.
    info->hostType = static_cast<int>((codes >> 16) & 0x7fff);
    info->hostModel = static_cast<int>(codes & 0xffff);
    info->maxMem = static_cast<int>(sizes >> 16);
    info->maxCpus = static_cast<int>(sizes & 0xffff);
    if (!floats(xdrs, info->busyThreshold, numIndices) || !xdr_int(xdrs, &info->flags) ||
        !xdr_int(xdrs, &info->rexPriority) || !xdr_int(xdrs, &info->nDisks) ||
        !xdr_int(xdrs, &info->maxSwap) || !xdr_int(xdrs, &info->maxTmp))
        return FALSE;

    // A sender this old has no bit words, so the pointer to the prepared area is dropped and the
    // count set to 0, which overwrites the capacity given on entry.
    if (version <= 3) {
        info->nRInt = 0;
        info->resBitMaps = nullptr;
        info->reserved = 0;
        return TRUE;
    }
    if (!xdr_int(xdrs, &info->nRInt))
        return FALSE;
    // The bit words go into the caller's area of 'capacity' words.
    if (info->nRInt < 0 || info->nRInt > capacity ||
        (info->nRInt > 0 && info->resBitMaps == nullptr))
        return FALSE;
    // The count has been checked against the capacity by now, so the words stay within the slice
    // that belongs to this row.
    if (!ints(xdrs, info->resBitMaps, info->nRInt) || !xdr_int(xdrs, &info->reserved))
        return FALSE;
    if (info->flags & HI_FLAG_SHARED_RESOURCE)
        sharedResConfigured_ = 1;
    return TRUE;
}

// Chooses the direction for one host row. XDR_FREE has nothing to do, because a decoded row's
// arrays are slices of the block that xdr_hostInfoReply owns.
bool_t xdr_shortHInfo(XDR *xdrs, shortHInfo *info, QMXHeader *hdr, int *numIndices)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (*numIndices < 0)
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE)
        return encodeShortHInfo(xdrs, info, hdr, *numIndices);
    return decodeShortHInfo(xdrs, info, hdr, *numIndices);
}

// Carries the counts, the short configuration table, the host rows and then a list of full memory
// sizes. A decoded reply rests on two static blocks, its own for the rows and the one of
// xdr_shortKzInfo for the names, and XDR_FREE has to release both.
bool_t xdr_hostInfoReply(XDR *xdrs, hostInfoReply *reply, QMXHeader *hdr)
{
    int version = hdr != nullptr ? hdr->version : QMX_VERSION;

    if (xdrs->x_op == XDR_FREE) {
        releaseBlock(&hostInfoReplyBlock, reply->hostMatrix);
        reply->hostMatrix = nullptr;
        return xdr_shortKzInfo(xdrs, &reply->shortInfo, hdr);
    }
    if (xdrs->x_op == XDR_DECODE)
        reply->hostMatrix = nullptr;
    if (!xdr_int(xdrs, &reply->numHosts) || !xdr_int(xdrs, &reply->numIndices))
        return FALSE;
    int numHosts = reply->numHosts;
    int numIndices = reply->numIndices;
    if (xdrs->x_op == XDR_DECODE)
        dropBlock(&hostInfoReplyBlock);
    if (numHosts < 0 || numIndices < 0)
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE && numHosts > 0 && reply->hostMatrix == nullptr)
        return FALSE;
    // The table goes before the rows because a decoder needs its nRes to size the bit words of
    // each row.
    if (!xdr_shortKzInfo(xdrs, &reply->shortInfo, hdr))
        return FALSE;

    if (xdrs->x_op == XDR_ENCODE) {
        for (int i = 0; i < numHosts; i++)
            if (!xdr_arrayElement(xdrs, &reply->hostMatrix[i], hdr, xdr_shortHInfo, &numIndices))
                return FALSE;
        // The whole memory size; word 3 of a row carries only 16 bits.
        for (int i = 0; i < numHosts; i++)
            if (!xdr_int(xdrs, &reply->hostMatrix[i].maxMem))
                return FALSE;
        return TRUE;
    }

    // Smallest row: element length, name length word, three words, the
    // thresholds and five words; then its entry of the memory list.
    uint64_t rowMin = 32 + 4 * static_cast<uint64_t>(numIndices) + (version >= 7 ? 4 : 0);
    if (!countFits(xdrs, numHosts, rowMin))
        return FALSE;
    int nRes = reply->shortInfo.nRes;
    // Room for the bit words of one row: 40 resources and 11 indices give 1 + 0 + 2 = 3.
    // decodeShortHInfo refuses a row that announces more.
    int bitWords = nRes / 32 + numIndices / 32 + 2;

    size_t hostCount = static_cast<size_t>(numHosts);
    // Rows with their pointers come first, then thresholds and bit words, then the window texts,
    // so each part is aligned without padding. The rows at the start make hostMatrix equal to the
    // block's address for releaseBlock.
    size_t rowBytes = hostCount * sizeof(shortHInfo);
    size_t threshBytes = hostCount * static_cast<size_t>(numIndices) * sizeof(float);
    size_t bitBytes = hostCount * static_cast<size_t>(bitWords) * sizeof(int);
    size_t windowBytes = hostCount * KZ_WINDOWS_LEN;
    char *block =
        static_cast<char *>(calloc(rowBytes + threshBytes + bitBytes + windowBytes + 1, 1));
    if (block == nullptr)
        return FALSE;
    hostInfoReplyBlock = block;
    shortHInfo *rows = reinterpret_cast<shortHInfo *>(block);
    float *thresholds = reinterpret_cast<float *>(block + rowBytes);
    int *bits = reinterpret_cast<int *>(block + rowBytes + threshBytes);
    char *windows = block + rowBytes + threshBytes + bitBytes;

    for (size_t i = 0; i < hostCount; i++) {
        rows[i].busyThreshold = thresholds + i * static_cast<size_t>(numIndices);
        rows[i].resBitMaps = bits + i * static_cast<size_t>(bitWords);
        // Hands the capacity to decodeShortHInfo, which replaces it with the number of words
        // received.
        rows[i].nRInt = bitWords;
        rows[i].windows = windows + i * KZ_WINDOWS_LEN;
        if (!xdr_arrayElement(xdrs, &rows[i], hdr, xdr_shortHInfo, &numIndices))
            goto fail;
    }
    // The list follows all the rows and overwrites the 16-bit sizes taken from them, so a host
    // with 70000 ends up with 70000 and not 4464. A sender below version 7 has no list, and its
    // rows keep the short value.
    if (version >= 7) {
        for (size_t i = 0; i < hostCount; i++)
            if (!xdr_int(xdrs, &rows[i].maxMem))
                goto fail;
    }
    reply->hostMatrix = rows;
    return TRUE;

fail:
    // The names in shortInfo are not touched: they belong to the other block, which lives until
    // XDR_FREE or the next table decode.
    dropBlock(&hostInfoReplyBlock);
    return FALSE;
}

// ---------------------------------------------------------------- configuration tables

bool_t xdr_shortKzInfo(XDR *xdrs, shortKzInfo *info, QMXHeader *)
{
    // resName is the start of the block, so it identifies a record of the latest decode. The type
    // and model names point into the same memory and have to be cleared with it.
    if (xdrs->x_op == XDR_FREE) {
        releaseBlock(&shortKzInfoBlock, info->resName);
        if (shortKzInfoBlock == nullptr && info->resName != nullptr) {
            // The record pointed into the released block.
            info->resName = nullptr;
            memset(info->hostTypes, 0, sizeof info->hostTypes);
            memset(info->hostModels, 0, sizeof info->hostModels);
        }
        return TRUE;
    }
    if (!xdr_int(xdrs, &info->nRes) || !xdr_int(xdrs, &info->nTypes) ||
        !xdr_int(xdrs, &info->nModels))
        return FALSE;
    int nRes = info->nRes, nTypes = info->nTypes, nModels = info->nModels;
    // Types, models and factors go into fixed arrays of the record, so their counts are held to
    // the array sizes. The resource names are allocated, and for them the bytes left in the stream
    // set the limit.
    if (nRes < 0 || nTypes < 0 || nTypes > MAX_HOST_TYPES || nModels < 0 ||
        nModels > MAX_HOST_MODELS)
        return FALSE;

    if (xdrs->x_op == XDR_ENCODE) {
        if (nRes > 0 && info->resName == nullptr)
            return FALSE;
        for (int i = 0; i < nRes; i++)
            if (!encodeText(xdrs, info->resName[i], MAXKZNAMELEN - 1))
                return FALSE;
        for (int i = 0; i < nTypes; i++)
            if (!encodeText(xdrs, info->hostTypes[i], MAXKZNAMELEN - 1))
                return FALSE;
        for (int i = 0; i < nModels; i++)
            if (!encodeText(xdrs, info->hostModels[i], MAXKZNAMELEN - 1))
                return FALSE;
        return floats(xdrs, info->cpuFactor, nModels);
    }

    // Each name takes its length word, each model also its factor.
    if (!countFits(xdrs, nRes, 4,
                   4 * static_cast<uint64_t>(nTypes) + 8 * static_cast<uint64_t>(nModels)))
        return FALSE;
    // With 10 resources, 2 types and 3 models the block gets 15 slots of MAXKZNAMELEN bytes behind
    // 11 pointers.
    int names = nRes + nTypes + nModels;
    // The block: resource-name pointers, then one slot for every name.
    size_t ptrBytes = (static_cast<size_t>(nRes) + 1) * sizeof(char *);
    size_t slotBytes = static_cast<size_t>(names) * MAXKZNAMELEN;
    char *block = static_cast<char *>(calloc(ptrBytes + slotBytes + 1, 1));
    if (block == nullptr)
        return FALSE;
    // The old block is dropped only after the new one has been obtained, so when memory runs out
    // the names of the previous record remain valid.
    dropBlock(&shortKzInfoBlock);
    shortKzInfoBlock = block;

    // A failed decode keeps this block: the record points into it until
    // the next decode.
    char **resName = reinterpret_cast<char **>(block);
    // The slot pointer runs on through the three loops below without being reset: resources, then
    // types, then models, in the order of the stream.
    char *slot = block + ptrBytes;
    info->resName = resName;
    memset(info->hostTypes, 0, sizeof info->hostTypes);
    memset(info->hostModels, 0, sizeof info->hostModels);
    memset(info->cpuFactor, 0, sizeof info->cpuFactor);
    // The two bit maps do not travel, so they are set to null instead of keeping what the caller
    // had there.
    info->stringResBitMaps = nullptr;
    info->numericResBitMaps = nullptr;
    for (int i = 0; i < nRes; i++, slot += MAXKZNAMELEN) {
        resName[i] = slot;
        if (!fixedString(xdrs, slot, MAXKZNAMELEN))
            return FALSE;
    }
    for (int i = 0; i < nTypes; i++, slot += MAXKZNAMELEN) {
        info->hostTypes[i] = slot;
        if (!fixedString(xdrs, slot, MAXKZNAMELEN))
            return FALSE;
    }
    for (int i = 0; i < nModels; i++, slot += MAXKZNAMELEN) {
        info->hostModels[i] = slot;
        if (!fixedString(xdrs, slot, MAXKZNAMELEN))
            return FALSE;
    }
    return floats(xdrs, info->cpuFactor, nModels);
}

bool_t xdr_resourceItem(XDR *xdrs, resourceItem *item, QMXHeader *)
{
    return fixedString(xdrs, item->name, sizeof item->name) &&
           fixedString(xdrs, item->description, sizeof item->description) &&
           xdrEnum(xdrs, &item->valueType) && xdrEnum(xdrs, &item->orderType) &&
           xdr_int(xdrs, &item->flags) && xdr_int(xdrs, &item->interval);
}

// A count of names into a table of fixed slots.
static bool_t nameTable(XDR *xdrs, int *count, char (*slots)[MAXKZNAMELEN], int limit)
{
    // Serves both directions, since the names sit in the record itself and nothing is allocated.
    // The limit is the number of slots, so the test has to stand before the loop.
    if (!xdr_int(xdrs, count))
        return FALSE;
    if (*count < 0 || *count > limit)
        return FALSE;
    for (int i = 0; i < *count; i++)
        if (!fixedString(xdrs, slots[i], MAXKZNAMELEN))
            return FALSE;
    return TRUE;
}

// Smallest resourceItem element: length word, two empty strings, four
// words.
#define RESOURCE_ROW_MIN 28

// Carries the resource table, the type and model names, the two index counts and the model
// factors. Only the resource table is allocated when decoding; the other tables are arrays inside
// the record and survive XDR_FREE.
bool_t xdr_kzInfo(XDR *xdrs, kzInfo *info, QMXHeader *hdr)
{
    if (xdrs->x_op == XDR_FREE) {
        releaseBlock(&kzInfoBlock, info->resTable);
        if (kzInfoBlock == nullptr && info->resTable != nullptr)
            info->resTable = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        info->resTable = nullptr;
    if (!xdr_int(xdrs, &info->nRes))
        return FALSE;
    int nRes = info->nRes;
    if (nRes < 0)
        return FALSE;

    if (xdrs->x_op == XDR_ENCODE) {
        if (nRes > 0 && info->resTable == nullptr)
            return FALSE;
        for (int i = 0; i < nRes; i++)
            if (!xdr_arrayElement(xdrs, &info->resTable[i], hdr, xdr_resourceItem))
                return FALSE;
    } else {
        // The previous table is dropped before the new count is tested, so a refused record also
        // ends the life of the earlier one's resTable.
        dropBlock(&kzInfoBlock);
        if (!countFits(xdrs, nRes, RESOURCE_ROW_MIN))
            return FALSE;
        kzInfoBlock = static_cast<resourceItem *>(
            calloc(static_cast<size_t>(nRes) + 1, sizeof(resourceItem)));
        if (kzInfoBlock == nullptr)
            return FALSE;
        for (int i = 0; i < nRes; i++)
            if (!xdr_arrayElement(xdrs, &kzInfoBlock[i], hdr, xdr_resourceItem))
                goto fail;
    }

    // User indices before all indices: peers depend on this order.
    if (!nameTable(xdrs, &info->nTypes, info->hostTypes, MAX_HOST_TYPES) ||
        !nameTable(xdrs, &info->nModels, info->hostModels, MAX_HOST_MODELS) ||
        !xdr_int(xdrs, &info->numUserIndx) || !xdr_int(xdrs, &info->numIndx) ||
        !floats(xdrs, info->cpuFactor, info->nModels))
        goto fail;
    // Stored last, so resTable stays null in a record whose later fields could not be read.
    if (xdrs->x_op == XDR_DECODE)
        info->resTable = kzInfoBlock;
    return TRUE;

fail:
    // An encoder must leave the block alone: it may hold the table of an earlier decoded record,
    // possibly the very one being sent.
    if (xdrs->x_op == XDR_DECODE)
        dropBlock(&kzInfoBlock);
    return FALSE;
}

// ---------------------------------------------------------------- lock, master, debug

bool_t xdr_voqLock(XDR *xdrs, voqLock *lock, QMXHeader *)
{
    // The time goes through xdr_time_t and so takes one 32-bit word, whatever the width of time_t.
    return xdr_int(xdrs, &lock->on) && xdr_time_t(xdrs, &lock->time) &&
           xdr_int(xdrs, &lock->uid);
}

bool_t xdr_masterInfo(XDR *xdrs, masterInfo *info, QMXHeader *)
{
    // Address and port are moved as bytes, not as numbers, and so stay in network order on both
    // ends.
    return fixedString(xdrs, info->hostName, sizeof info->hostName) &&
           xdr_address(xdrs, &info->addr) && xdr_portno(xdrs, &info->portno);
}

bool_t xdr_debugReq(XDR *xdrs, debugReq *req, QMXHeader *)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    if (!xdr_int(xdrs, &req->opCode) || !xdr_int(xdrs, &req->level) ||
        !xdr_int(xdrs, &req->logClass) || !xdr_int(xdrs, &req->options))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE) {
        if (!encodeText(xdrs, req->hostName, KZ_HOSTNAME_LEN - 1))
            return FALSE;
    } else {
        // The buffer is allocated once and reused, so each decode overwrites the host name that an
        // earlier request still points at. XDR_FREE leaves it alone, and the caller must not free
        // hostName.
        if (debugHostName == nullptr &&
            (debugHostName = static_cast<char *>(malloc(KZ_HOSTNAME_LEN))) == nullptr)
            return FALSE;
        req->hostName = debugHostName;
        if (!fixedString(xdrs, debugHostName, KZ_HOSTNAME_LEN))
            return FALSE;
    }
    return fixedString(xdrs, req->logFileName, sizeof req->logFileName);
}

// ---------------------------------------------------------------- cluster information

// The rows of the last clusterInfoReply decode, the number of them whose
// arrays it holds, and the short table it pointed the reply at.
static shortCInfo *clusterRowsBlock;
// Tells freeClusterRows how far the rows have been touched: it counts the row being decoded as
// well, and the rows beyond it are still zeroed.
static int clusterRowsCount;
// The structure itself is static, but its names lie in shortKzInfoBlock and go when another table
// is decoded.
static shortKzInfo clusterShortInfo;
// The names of the last clusterList decode.
static void *clusterListBlock;

// Carries the requirement text, the number of names, the options and the names. Text and names are
// allocations owned by the decoded request, so it stays valid across later decodes until XDR_FREE.
bool_t xdr_clusterInfoReq(XDR *xdrs, clusterInfoReq *req, QMXHeader *)
{
    if (xdrs->x_op == XDR_FREE) {
        if (req->clusterNames != nullptr) {
            // On a stream in XDR_FREE mode this call releases the names themselves, for which
            // listSize must be unchanged; the pointer array is freed after it.
            xdr_array_string(xdrs, req->clusterNames, MAXKZNAMELEN - 1, req->listSize);
            free(req->clusterNames);
            req->clusterNames = nullptr;
        }
        free(req->resReq);
        req->resReq = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (req->listSize < 0 || (req->listSize > 0 && req->clusterNames == nullptr))
            return FALSE;
        return encodeText(xdrs, req->resReq, KZ_RESREQ_LEN - 1) && xdr_int(xdrs, &req->listSize) &&
               xdr_int(xdrs, &req->options) &&
               xdr_array_string(xdrs, req->clusterNames, MAXKZNAMELEN - 1, req->listSize);
    }

    req->resReq = nullptr;
    req->clusterNames = nullptr;
    // The text is read into a buffer of the largest size and then duplicated, so the request keeps
    // only as many bytes as the text needs.
    char work[KZ_RESREQ_LEN] = "";
    char **names = nullptr;
    if (!fixedString(xdrs, work, sizeof work) || (req->resReq = strdup(work)) == nullptr)
        return FALSE;
    if (!xdr_int(xdrs, &req->listSize) || !xdr_int(xdrs, &req->options))
        goto fail;
    // Every name takes at least its length word.
    if (!countFits(xdrs, req->listSize, 4))
        goto fail;
    // With a count of 0 clusterNames stays null, which the encoder and XDR_FREE both accept.
    if (req->listSize > 0) {
        names = static_cast<char **>(calloc(static_cast<size_t>(req->listSize) + 1, sizeof(char *)));
        if (names == nullptr)
            goto fail;
        if (!xdr_array_string(xdrs, names, MAXKZNAMELEN - 1, req->listSize)) {
            free(names);
            goto fail;
        }
        req->clusterNames = names;
    }
    return TRUE;

fail:
    free(req->resReq);
    req->resReq = nullptr;
    return FALSE;
}

// Bit words of a row: nRes / 32 + 1 when it has a bit, none otherwise.
static int resBitWords(int nRes)
{
    // 0 resources give no word, 1 to 31 give 1, and 32 already give 2. Encoder and decoder both
    // derive the number from nRes, because the word count itself is not sent.
    return nRes > 0 ? nRes / 32 + 1 : 0;
}

static void freeCInfoArrays(shortCInfo *row)
{
    // The names are walked before nAdmins is set to 0 below. With the pointers null and the counts
    // 0 afterwards, a second call on the same row does no harm.
    if (row->adminNames != nullptr) {
        for (int i = 0; i < row->nAdmins; i++)
            free(row->adminNames[i]);
        free(row->adminNames);
    }
    free(row->adminIds);
    free(row->resBitMaps);
    row->adminNames = nullptr;
    row->adminIds = nullptr;
    row->resBitMaps = nullptr;
    row->nAdmins = 0;
    row->nRes = 0;
}

// The fields every version carries, 1 to 13.
static bool_t shortCInfoHead(XDR *xdrs, shortCInfo *row)
{
    // Used for both directions, so the encoder and the decoder cannot drift apart in the order of
    // these fields.
    return fixedString(xdrs, row->clName, sizeof row->clName) &&
           fixedString(xdrs, row->masterName, sizeof row->masterName) &&
           fixedString(xdrs, row->managerName, sizeof row->managerName) && xdr_int(xdrs, &row->status) &&
           xdr_int(xdrs, &row->numServers) && xdr_int(xdrs, &row->numClients) &&
           xdr_int(xdrs, &row->managerId) && xdr_int(xdrs, &row->resClass) &&
           xdr_int(xdrs, &row->typeClass) && xdr_int(xdrs, &row->modelClass) &&
           xdr_int(xdrs, &row->numIndx) && xdr_int(xdrs, &row->numUserIndx) &&
           xdr_int(xdrs, &row->reserved2);
}

static bool_t encodeShortCInfo(XDR *xdrs, shortCInfo *row)
{
    // The full row is written whatever the peer's version, and the reserved word always goes out
    // as 0 instead of the record's own value.
    int reserved = 0;
    if (row->nAdmins < 0 || (row->nAdmins > 0 && (row->adminIds == nullptr || row->adminNames == nullptr)) ||
        row->nRes < 0 || (row->nRes > 0 && row->resBitMaps == nullptr))
        return FALSE;
    if (!shortCInfoHead(xdrs, row) || !xdr_int(xdrs, &row->nAdmins))
        return FALSE;
    // Names and uids alternate, each name followed by its uid, although they are kept in two
    // arrays.
    for (int i = 0; i < row->nAdmins; i++)
        if (!xdr_var_string(xdrs, &row->adminNames[i]) || !xdr_int(xdrs, &row->adminIds[i]))
            return FALSE;
    return xdr_int(xdrs, &row->nRes) && ints(xdrs, row->resBitMaps, resBitWords(row->nRes)) &&
           xdr_int(xdrs, &reserved);
}

static bool_t decodeShortCInfo(XDR *xdrs, shortCInfo *row, int version)
{
    int words;

    // The arrays are cleared before the first read, since a row may be released after a failure at
    // any point. The head allocates nothing, so its failure needs no cleanup.
    row->nAdmins = 0;
    row->adminIds = nullptr;
    row->adminNames = nullptr;
    row->nRes = 0;
    row->resBitMaps = nullptr;
    row->reserved = 0;
    if (!shortCInfoHead(xdrs, row))
        return FALSE;
    // Rows grow with the version: up to 2 there is only the head, 3 adds the administrators, 4 the
    // resource bits and 6 the reserved word. Reading on past a sender's version would take the
    // next record's bytes for fields.
    if (version <= 2)
        return TRUE;

    // Each administrator takes at least a length word and the uid.
    if (!xdr_int(xdrs, &row->nAdmins) || !countFits(xdrs, row->nAdmins, 8))
        goto fail;
    if (row->nAdmins > 0) {
        row->adminIds = static_cast<int *>(calloc(static_cast<size_t>(row->nAdmins), sizeof(int)));
        row->adminNames =
            static_cast<char **>(calloc(static_cast<size_t>(row->nAdmins) + 1, sizeof(char *)));
        // One of the two allocations may have succeeded; the cleanup frees whichever it finds. The
        // names array is zeroed, so entries that were not read yet are null and pass through free.
        if (row->adminIds == nullptr || row->adminNames == nullptr)
            goto fail;
        for (int i = 0; i < row->nAdmins; i++)
            if (!xdr_var_string(xdrs, &row->adminNames[i]) || !xdr_int(xdrs, &row->adminIds[i]))
                goto fail;
    }
    if (version <= 3)
        return TRUE;

    if (!xdr_int(xdrs, &row->nRes) || row->nRes < 0)
        goto fail;
    // nRes is turned into words before the test against the stream: 40 resources need 2 words,
    // that is 8 bytes.
    words = resBitWords(row->nRes);
    if (!countFits(xdrs, words, 4))
        goto fail;
    if (words > 0) {
        row->resBitMaps = static_cast<int *>(calloc(static_cast<size_t>(words), sizeof(int)));
        if (row->resBitMaps == nullptr || !ints(xdrs, row->resBitMaps, words))
            goto fail;
    }
    if (version >= 6 && !xdr_int(xdrs, &row->reserved))
        goto fail;
    return TRUE;

fail:
    freeCInfoArrays(row);
    return FALSE;
}

// A null header is read as the current version, so the decoder then expects the longest form of
// the row.
bool_t xdr_shortCInfo(XDR *xdrs, shortCInfo *info, QMXHeader *hdr)
{
    if (xdrs->x_op == XDR_FREE) {
        freeCInfoArrays(info);
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE)
        return encodeShortCInfo(xdrs, info);
    return decodeShortCInfo(xdrs, info, hdr != nullptr ? hdr->version : QMX_VERSION);
}

// Releases what the rows hold and then the array itself, so 'rows' must be the start of an
// allocated array and 'count' must not go past its rows.
void freeClusterRows(shortCInfo *rows, int count)
{
    if (rows == nullptr)
        return;
    for (int i = 0; i < count; i++)
        freeCInfoArrays(&rows[i]);
    free(rows);
    // When these are the rows of the last decode, the statics are reset too; otherwise the next
    // decode would free them a second time.
    if (rows == clusterRowsBlock) {
        clusterRowsBlock = nullptr;
        clusterRowsCount = 0;
    }
}

// Smallest row element of a version: length word, three empty names, ten
// words, and the counts and word the version adds.
static uint64_t clusterRowMin(int version)
{
    // The base is 4 + 3 * 4 + 10 * 4 = 56 bytes; version 3 gives 60, versions 4 and 5 give 64, and
    // version 6 gives 68.
    return 56 + (version > 2 ? 4 : 0) + (version > 3 ? 4 : 0) + (version >= 6 ? 4 : 0);
}

bool_t xdr_clusterInfoReply(XDR *xdrs, clusterInfoReply *reply, QMXHeader *hdr)
{
    int version = hdr != nullptr ? hdr->version : QMX_VERSION;
    shortCInfo *rows;

    if (xdrs->x_op == XDR_FREE) {
        // Only the rows of the last decode are released. A reply built by the caller, or one
        // decoded before that, merely loses its pointer.
        if (reply->clusterMatrix != nullptr && reply->clusterMatrix == clusterRowsBlock)
            freeClusterRows(clusterRowsBlock, clusterRowsCount);
        reply->clusterMatrix = nullptr;
        // Only the names behind the static table are released, through the routine that allocated
        // them; the table itself stays for the next decode.
        if (reply->shortInfo == &clusterShortInfo)
            xdr_shortKzInfo(xdrs, &clusterShortInfo, hdr);
        reply->shortInfo = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (reply->nClus < 0 || (reply->nClus > 0 && reply->clusterMatrix == nullptr) ||
            reply->shortInfo == nullptr)
            return FALSE;
        if (!xdr_int(xdrs, &reply->nClus) || !xdr_arrayElement(xdrs, reply->shortInfo, hdr, xdr_shortKzInfo))
            return FALSE;
        for (int i = 0; i < reply->nClus; i++)
            if (!xdr_arrayElement(xdrs, &reply->clusterMatrix[i], hdr, xdr_shortCInfo))
                return FALSE;
        return TRUE;
    }

    reply->shortInfo = nullptr;
    reply->clusterMatrix = nullptr;
    if (!xdr_int(xdrs, &reply->nClus))
        return FALSE;
    // The previous decode's rows go first, with everything they hold.
    freeClusterRows(clusterRowsBlock, clusterRowsCount);
    // The table comes before the rows in the stream and is decoded into the static structure. The
    // reply gets its address only at the end, so after a failure shortInfo is null.
    if (!xdr_arrayElement(xdrs, &clusterShortInfo, hdr, xdr_shortKzInfo) ||
        !countFits(xdrs, reply->nClus, clusterRowMin(version)))
        return FALSE;
    rows = static_cast<shortCInfo *>(calloc(static_cast<size_t>(reply->nClus) + 1, sizeof(shortCInfo)));
    if (rows == nullptr)
        return FALSE;
    clusterRowsBlock = rows;
    for (int i = 0; i < reply->nClus; i++) {
        // Counted before it is read: a row that fails holds arrays too.
        clusterRowsCount = i + 1;
        if (!xdr_arrayElement(xdrs, &rows[i], hdr, xdr_shortCInfo))
            goto fail;
    }
    reply->shortInfo = &clusterShortInfo;
    reply->clusterMatrix = rows;
    return TRUE;

fail:
    // The count includes the row that failed, so its arrays are released along with those of the
    // rows before it.
    freeClusterRows(clusterRowsBlock, clusterRowsCount);
    return FALSE;
}

// ---------------------------------------------------------------- cluster record between masters

static void freeIndexNames(cInfo *info)
{
    // Relies on numIndx still being the count the names were decoded with.
    if (info->indexNames != nullptr) {
        for (int i = 0; i < info->numIndx; i++)
            free(info->indexNames[i]);
        free(info->indexNames);
        info->indexNames = nullptr;
    }
}

// Extends the cluster row with the short configuration table and the index names. The names of the
// row and of the indices belong to the record, while the table's names lie in the static block and
// last only until the next table decode.
bool_t xdr_cInfo(XDR *xdrs, cInfo *info, QMXHeader *hdr)
{
    int version = hdr != nullptr ? hdr->version : QMX_VERSION;
    char **names;

    if (xdrs->x_op == XDR_FREE) {
        // This resets nAdmins and nRes but not numIndx, which freeIndexNames needs next.
        freeCInfoArrays(info);
        freeIndexNames(info);
        return xdr_shortKzInfo(xdrs, &info->shortInfo, hdr);
    }
    if (xdrs->x_op == XDR_ENCODE) {
        if (info->numIndx > 0 && info->indexNames == nullptr)
            return FALSE;
        return xdr_shortCInfo(xdrs, info, hdr) && xdr_shortKzInfo(xdrs, &info->shortInfo, hdr) &&
               (info->numIndx <= 0 ||
                xdr_array_string(xdrs, info->indexNames, MAXKZNAMELEN - 1, info->numIndx));
    }

    info->indexNames = nullptr;
    if (!xdr_shortCInfo(xdrs, info, hdr))
        return FALSE;
    // A sender below version 5 stops after the row. The table is zeroed so that its counts are 0
    // and its pointers null, and indexNames is null already.
    if (version < 5) {
        memset(&info->shortInfo, 0, sizeof info->shortInfo);
        return TRUE;
    }
    if (!xdr_shortKzInfo(xdrs, &info->shortInfo, hdr))
        goto fail;
    if (info->numIndx > 0) {
        // Every name takes at least its length word.
        if (!countFits(xdrs, info->numIndx, 4))
            goto fail;
        names = static_cast<char **>(calloc(static_cast<size_t>(info->numIndx) + 1, sizeof(char *)));
        if (names == nullptr)
            goto fail;
        if (!xdr_array_string(xdrs, names, MAXKZNAMELEN - 1, info->numIndx)) {
            free(names);
            goto fail;
        }
        info->indexNames = names;
    }
    return TRUE;

fail:
    // Only the row's arrays are released here; indexNames has not been stored yet at any point
    // that leads to this label.
    freeCInfoArrays(info);
    return FALSE;
}

// ---------------------------------------------------------------- cluster list

bool_t xdr_clusterList(XDR *xdrs, clusterList *list, QMXHeader *)
{
    // A single block holds pointers and names, and 'names' is its start, so one release disposes
    // of the whole list.
    if (xdrs->x_op == XDR_FREE) {
        releaseBlock(&clusterListBlock, list->names);
        list->names = nullptr;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        list->names = nullptr;
    if (!xdr_int(xdrs, &list->n))
        return FALSE;
    int n = list->n;

    if (xdrs->x_op == XDR_ENCODE) {
        if (n < 0 || (n > 0 && list->names == nullptr))
            return FALSE;
        for (int i = 0; i < n; i++)
            if (!encodeText(xdrs, list->names[i], MAXKZNAMELEN - 1))
                return FALSE;
        return TRUE;
    }

    dropBlock(&clusterListBlock);
    // Every name takes at least its length word.
    if (!countFits(xdrs, n, 4))
        return FALSE;
    // An empty list keeps 'names' null and allocates nothing.
    if (n == 0)
        return TRUE;
    // The block: the pointers, a null after them, then a slot per name.
    size_t ptrBytes = (static_cast<size_t>(n) + 1) * sizeof(char *);
    char *block = static_cast<char *>(calloc(ptrBytes + static_cast<size_t>(n) * MAXKZNAMELEN, 1));
    if (block == nullptr)
        return FALSE;
    clusterListBlock = block;
    char **names = reinterpret_cast<char **>(block);
    char *slot = block + ptrBytes;
    // Pointer and slot advance together, one slot of MAXKZNAMELEN bytes per name, so a name of any
    // allowed length stays within its own slot.
    for (int i = 0; i < n; i++, slot += MAXKZNAMELEN) {
        names[i] = slot;
        if (!fixedString(xdrs, slot, MAXKZNAMELEN)) {
            dropBlock(&clusterListBlock);
            return FALSE;
        }
    }
    list->names = names;
    return TRUE;
}

// ---------------------------------------------------------------- shared resources

static void freeStringArray(char ***strings, int *count)
{
    // Takes the addresses of both fields so that it can leave null and 0 behind. The count must
    // not exceed the entries in the array; null entries are allowed.
    if (*strings != nullptr) {
        for (int i = 0; i < *count; i++)
            free((*strings)[i]);
        free(*strings);
        *strings = nullptr;
    }
    *count = 0;
}

// An array of 'count' zeroed rows for a decoder; 0 with KZE_NO_MEMORY
// when it cannot be had.
template <typename T>
static bool allocRows(T **rows, int count)
{
    *rows = static_cast<T *>(calloc(static_cast<size_t>(count) + 1, sizeof(T)));
    // The extra zeroed row requested above doubles as a null terminator when the rows are string
    // pointers.
    if (*rows == nullptr) {
        kzerrno = KZE_NO_MEMORY;
        return false;
    }
    return true;
}

// Carries the number of names, the options, the names and the host name. A failed decode can leave
// names in the record, with numResourceNames telling how many, so the caller has to run XDR_FREE
// after a failure too.
bool_t xdr_resourceInfoReq(XDR *xdrs, resourceInfoRequest *req, QMXHeader *)
{
    if (xdrs->x_op == XDR_FREE) {
        freeStringArray(&req->resourceNames, &req->numResourceNames);
        return xdr_var_string(xdrs, &req->hostName);
    }
    if (xdrs->x_op == XDR_DECODE) {
        req->resourceNames = nullptr;
        req->hostName = nullptr;
    }
    if (!xdr_int(xdrs, &req->numResourceNames) || !xdr_int(xdrs, &req->options))
        return FALSE;
    int count = req->numResourceNames;

    if (xdrs->x_op == XDR_ENCODE) {
        if (count < 0 || (count > 0 && req->resourceNames == nullptr))
            return FALSE;
        for (int i = 0; i < count; i++)
            if (!xdr_var_string(xdrs, &req->resourceNames[i]))
                return FALSE;
        return xdr_var_string(xdrs, &req->hostName);
    }

    // Every name takes at least its length word, and the host name follows.
    req->numResourceNames = 0;
    // For 3 names at least 3 * 4 + 4 = 16 bytes must still follow.
    if (!countFits(xdrs, count, 4, 4))
        return FALSE;
    if (count > 0) {
        if (!allocRows(&req->resourceNames, count))
            return FALSE;
        for (int i = 0; i < count; i++) {
            if (!xdr_var_string(xdrs, &req->resourceNames[i]))
                return FALSE;
            // The count grows with each name that has arrived, so it never covers an entry that
            // was not read. A failed xdr_var_string leaves its own entry null.
            req->numResourceNames = i + 1;
        }
    }
    return xdr_var_string(xdrs, &req->hostName);
}

// Carries the value text, the number of hosts and their names, each of which is an allocation
// owned by the instance. A failed decode may keep the value, and the pointer array with a count of
// 0, for the caller to release.
bool_t xdr_sharedResInstance(XDR *xdrs, sharedResInstance *inst, QMXHeader *)
{
    if (xdrs->x_op == XDR_FREE) {
        freeStringArray(&inst->hostNames, &inst->nHosts);
        return xdr_var_string(xdrs, &inst->value);
    }
    if (xdrs->x_op == XDR_DECODE) {
        inst->value = nullptr;
        inst->hostNames = nullptr;
    }
    if (!xdr_var_string(xdrs, &inst->value) || !xdr_int(xdrs, &inst->nHosts)) {
        if (xdrs->x_op == XDR_DECODE)
            inst->nHosts = 0;
        return FALSE;
    }
    int count = inst->nHosts;

    if (xdrs->x_op == XDR_ENCODE) {
        if (count < 0 || (count > 0 && inst->hostNames == nullptr))
            return FALSE;
        return xdr_array_string(xdrs, inst->hostNames, KZ_HOSTNAME_LEN - 1, count);
    }

    // The count from the stream is held in 'count' while the field is 0, so a refusal below does
    // not leave a number without names behind it.
    inst->nHosts = 0;
    if (!countFits(xdrs, count, 4))
        return FALSE;
    if (count > 0) {
        if (!allocRows(&inst->hostNames, count))
            return FALSE;
        // A name that fails takes the ones before it along.
        if (!xdr_array_string(xdrs, inst->hostNames, KZ_HOSTNAME_LEN - 1, count))
            return FALSE;
        inst->nHosts = count;
    }
    return TRUE;
}

// Releases what an entry holds but not the entry, which is an element of an array its owner frees.
// nInstances must count filled instances only, as the decoder sees to.
void freeSharedResEntry(sharedResEntry *entry)
{
    if (entry->instances != nullptr) {
        for (int i = 0; i < entry->nInstances; i++) {
            sharedResInstance *inst = &entry->instances[i];
            freeStringArray(&inst->hostNames, &inst->nHosts);
            free(inst->value);
            inst->value = nullptr;
        }
        free(entry->instances);
        entry->instances = nullptr;
    }
    entry->nInstances = 0;
    free(entry->resourceName);
    entry->resourceName = nullptr;
}

// Smallest element of an entry or an instance: length word, empty
// string, count.
#define SHARED_ROW_MIN 12

// Carries the resource name, the number of instances and the instances. After a failed decode,
// nInstances covers the instances that were read in full, and freeSharedResEntry can release the
// entry as it stands.
bool_t xdr_sharedResEntry(XDR *xdrs, sharedResEntry *entry, QMXHeader *hdr)
{
    if (xdrs->x_op == XDR_FREE) {
        freeSharedResEntry(entry);
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        entry->resourceName = nullptr;
        entry->instances = nullptr;
    }
    if (!xdr_var_string(xdrs, &entry->resourceName) || !xdr_int(xdrs, &entry->nInstances)) {
        if (xdrs->x_op == XDR_DECODE)
            entry->nInstances = 0;
        return FALSE;
    }
    int count = entry->nInstances;

    if (xdrs->x_op == XDR_ENCODE) {
        if (count < 0 || (count > 0 && entry->instances == nullptr))
            return FALSE;
        for (int i = 0; i < count; i++)
            if (!xdr_arrayElement(xdrs, &entry->instances[i], hdr, xdr_sharedResInstance))
                return FALSE;
        return TRUE;
    }

    entry->nInstances = 0;
    // For 5 instances, 5 * 12 = 60 bytes must still follow before the rows are allocated.
    if (!countFits(xdrs, count, SHARED_ROW_MIN))
        return FALSE;
    if (count > 0) {
        if (!allocRows(&entry->instances, count))
            return FALSE;
        for (int i = 0; i < count; i++) {
            sharedResInstance *inst = &entry->instances[i];
            if (!xdr_arrayElement(xdrs, inst, hdr, xdr_sharedResInstance)) {
                // The row is not counted: release what it holds now.
                freeStringArray(&inst->hostNames, &inst->nHosts);
                free(inst->value);
                inst->value = nullptr;
                return FALSE;
            }
            entry->nInstances = i + 1;
        }
    }
    return TRUE;
}

// The outermost of three levels: reply, entries, instances. Each level cleans up the row that
// failed and keeps the finished ones counted, so after a failed decode one XDR_FREE on the reply
// releases the rest.
bool_t xdr_resourceInfoReply(XDR *xdrs, resourceInfoReply *reply, QMXHeader *hdr)
{
    if (xdrs->x_op == XDR_FREE) {
        if (reply->resources != nullptr) {
            for (int i = 0; i < reply->numResources; i++)
                freeSharedResEntry(&reply->resources[i]);
            free(reply->resources);
            reply->resources = nullptr;
        }
        reply->numResources = 0;
        return TRUE;
    }
    if (xdrs->x_op == XDR_DECODE)
        reply->resources = nullptr;
    // The word is sent as 0 whatever the record holds, while a decoder stores the value it
    // receives.
    int reserved = 0;
    if (!xdr_int(xdrs, &reply->numResources) ||
        !xdr_int(xdrs, xdrs->x_op == XDR_ENCODE ? &reserved : &reply->reserved)) {
        if (xdrs->x_op == XDR_DECODE)
            reply->numResources = 0;
        return FALSE;
    }
    int count = reply->numResources;

    if (xdrs->x_op == XDR_ENCODE) {
        if (count < 0 || (count > 0 && reply->resources == nullptr))
            return FALSE;
        for (int i = 0; i < count; i++)
            if (!xdr_arrayElement(xdrs, &reply->resources[i], hdr, xdr_sharedResEntry))
                return FALSE;
        return TRUE;
    }

    reply->numResources = 0;
    if (!countFits(xdrs, count, SHARED_ROW_MIN))
        return FALSE;
    if (count > 0) {
        if (!allocRows(&reply->resources, count))
            return FALSE;
        for (int i = 0; i < count; i++) {
            if (!xdr_arrayElement(xdrs, &reply->resources[i], hdr, xdr_sharedResEntry)) {
                // The failed entry is not yet in numResources, so XDR_FREE would pass it over; its
                // name and finished instances are released now.
                freeSharedResEntry(&reply->resources[i]);
                return FALSE;
            }
            reply->numResources = i + 1;
        }
    }
    return TRUE;
}
