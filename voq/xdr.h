// Daemon-to-daemon records: the load vector of a slave (message 100), the
// master announcement (103), a host's static information (104), the
// inter-cluster question and answer about a cluster's master (102, 105)
// and the host and load lists that masters of clusters exchange (202,
// 204), with the 16-bit packing of load values.
#ifndef VOQ_XDR_H
#define VOQ_XDR_H

#include <cstdint>

#include "intlib/qmxtcl.h"   // resPair
#include "lib/xdr.h"
#include "lib/xdrvoq.h"   // shortHInfo
#include "voq/conf.h"        // statInfo, MAXKZNAMELEN, HOSTENTRY_NAMELEN

// The load type word that precedes a load vector in message 100.
#define LOAD_TYPE_VECTOR 0

// loadVector.flags: the sender has not heard its master for more than
// hostInactivityLimit exchange intervals and asks for an announcement.
#define LV_FLAG_PROBE 0x8

// masterReg.flags.
#define SEND_CONF          0x1    // send your static information (104)
#define SEND_LOAD          0x2    // send your load vector at the next step
#define SEND_RESOURCE_BITS 0x10   // resBits is meaningful

// Values at or below this travel as zero in a 16-bit load code.
#define LOAD16_MIN 2.328306e-10
// The 16-bit code of no value (UNSET_LOAD).
#define LOAD16_UNSET 0x7fff
// Load values carried as 16-bit codes at the head of an lvector.
#define LVECTOR_PACKED 11

// Message 100.  Status words: numIndx/32 + 2.  A decoder is handed a record
// whose status and loadValues point at buffers of the receiver's own
// counts; it owns resPairs: one block holding the pairs and their strings,
// which its next decode reuses (or enlarges), and which freeResPairs frees.
struct loadVector {
    int hostNo;
    int *status;
    unsigned int seqNo;
    int checkSum;
    int flags;
    int numIndx;
    int numUserIndx;
    float *loadValues;
    int numResPairs;
    resPair *resPairs;
};

// Message 103.  portno in network byte order; a decoder allocates resBits
// (null when numResWords is 0), which the caller frees.
struct masterReg {
    char clName[MAXKZNAMELEN];
    char hostName[HOSTENTRY_NAMELEN];
    int flags;
    unsigned int seqNo;
    int checkSum;
    uint16_t portno;
    int reserved;
    int numResWords;
    int *resBits;
};

// Messages 102 and 105.  addr and portno in network byte order.
struct clusterReg {
    char clName[MAXKZNAMELEN];
    char hostName[HOSTENTRY_NAMELEN];
    uint32_t addr;
    uint16_t portno;
};

// Encodes and decodes a load vector (after the load type word).  Decoding
// refuses a sender whose cluster-file checksum differs from the own
// cluster's (unless QMX_VOQ_IGNORE_CHECKSUM is set), whose numIndx exceeds
// allInfo.numIndx, whose numUserIndx lies outside 0..numIndx, or whose
// counts promise more than the stream holds; it logs each refusal.
// Status words the sender did not send (a shorter index list) are zeroed.
// The pairs of the record's previous decode are replaced; a failed decode
// leaves none.
bool_t xdr_loadvector(XDR *xdrs, loadVector *lv, QMXHeader *hdr);
// One pair: two strings of any length.  Used through xdr_arrayElement.
bool_t xdr_resPair(XDR *xdrs, resPair *pair, QMXHeader *hdr);
// Frees the pairs a decode made (their block).  Null-safe.
void freeResPairs(resPair *pairs, int count);
// 'count' load values, the first eleven as 16-bit codes in six words;
// 'values' holds at least max(count, 11) floats.
bool_t xdr_lvector(XDR *xdrs, float *values, int count);
unsigned int packLoad16(float value);
float unpackLoad16(unsigned int code);

// Decoding refuses numResWords below 0, above the capacity of resource bit
// words (entries of sharedResourceHead / 32 + 2), or beyond the stream.
bool_t xdr_masterReg(XDR *xdrs, masterReg *reg, QMXHeader *hdr);
// portno in network byte order.  The last field, reservedFloat, is read
// only under a header of version 3 or more (1.0 otherwise).
bool_t xdr_statInfo(XDR *xdrs, statInfo *info, QMXHeader *hdr);
bool_t xdr_clusterReg(XDR *xdrs, clusterReg *reg, QMXHeader *hdr);

// ---------------------------------------------------------------- host and load lists

// The flags word of a host-list row (message 202) carries the host's
// number in its upper 16 bits beside the HI_FLAG_ bits.
#define HINFO_HOSTNO_SHIFT 16
#define HINFO_FLAG_MASK 0xffff

// Body of message 202: 'count' rows, the server hosts first, each a
// shortHInfo without an element length word, with numIndx thresholds
// (the extra argument) and the sender's resource words.
struct hinfoReply {
    int count;
    shortHInfo *rows;
};

// One host of message 204.  A decoder writes into the caller's areas:
// load holds at least max(numIndx, 11) floats (the 16-bit codes always
// give the 11 built-in values), status numIndx / 32 + 2 words.
struct linfoEntry {
    int hostNo;
    float *load;    // the host's values before normalisation
    int *status;    // word 0 the HOST_STAT_ bits, then one busy bit per index
};

// Body of message 204: 'count' entries of numIndx values each.
struct linfoReply {
    int count;
    linfoEntry *entries;
};

// Encoding only: a decoder reads the count and then each row or entry
// into the records it keeps (xdr_shortHInfo, xdr_linfoEntry).
bool_t xdr_hinfoReply(XDR *xdrs, hinfoReply *reply, QMXHeader *hdr, int numIndx);
bool_t xdr_linfoReply(XDR *xdrs, linfoReply *reply, QMXHeader *hdr, int numIndx);
// Refuses a host number outside 16 bits and a negative numIndx.
bool_t xdr_linfoEntry(XDR *xdrs, linfoEntry *entry, QMXHeader *hdr, int numIndx);
// Bytes an entry of numIndx values takes on the wire.
int linfoEntryBytes(int numIndx);
// The most bytes a host-list row with numIndx thresholds and 'resWords'
// resource words can take (the longest name and windows text).
int hinfoRowMaxBytes(int numIndx, int resWords);

#endif
