// Requests and replies of the daemon protocol built and read by hand, for
// the tests that talk to real daemons.
#ifndef VOQ_TESTS_CLUSTER_WIRE_H
#define VOQ_TESTS_CLUSTER_WIRE_H

#include <optional>
#include <string>
#include <vector>

#include "lib/xdr.h"
#include "lib/xdrvoq.h"
#include "testutil.h"

namespace wire {

using testutil::be32;
using testutil::header;
using testutil::xdrString;

// The body of a decision request (placement, load, host information):
// the requester's name first among 'names'.
inline std::string decision(int scope, int options, int numHosts, const std::string &resReq,
                            const std::vector<std::string> &names)
{
    std::string body = be32((uint32_t)scope) + be32((uint32_t)options) + xdrString(" ") + be32((uint32_t)numHosts) +
                       xdrString(resReq) + be32((uint32_t)names.size());
    for (const std::string &n : names)
        body += xdrString(n);
    return body;
}

// A version-7 request whose header's length counts the body.
inline std::string request(int code, uint16_t ref, const std::string &body)
{
    return header((int16_t)code, ref, 7, (uint32_t)body.size()) + body;
}

// Request 9 for every configured cluster.
inline std::string clusterInfoRequest(uint16_t ref)
{
    return request(OP_CLUS_INFO, ref, xdrString("") + be32(0) + be32(0));
}

// The reply code of a reply, -1 for none.
inline int replyCode(const std::optional<std::string> &reply)
{
    if (!reply || reply->size() < QMX_HEADER_LEN)
        return -1;
    return (int16_t)((uint8_t)(*reply)[0] << 8 | (uint8_t)(*reply)[1]);
}

inline testutil::Bytes bodyOf(const std::string &reply)
{
    return testutil::Bytes(reply.begin() + QMX_HEADER_LEN, reply.end());
}

inline QMXHeader v7()
{
    QMXHeader hdr = {};
    hdr.version = 7;
    return hdr;
}

// The big-endian word at 'at'.
inline uint32_t wordAt(const std::string &bytes, size_t at)
{
    return (uint32_t)(uint8_t)bytes[at] << 24 | (uint32_t)(uint8_t)bytes[at + 1] << 16 |
           (uint32_t)(uint8_t)bytes[at + 2] << 8 | (uint32_t)(uint8_t)bytes[at + 3];
}

// The XDR float's bytes.
inline std::string xdrFloat(float value)
{
    uint32_t bits;
    static_assert(sizeof bits == sizeof value);
    memcpy(&bits, &value, sizeof bits);
    return be32(bits);
}

}  // namespace wire

#endif
