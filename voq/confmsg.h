// Message texts of the configuration readers that more than one place
// logs.  The texts are the system's own and are kept as they are.
#ifndef VOQ_CONFMSG_H
#define VOQ_CONFMSG_H

// The Resource section and the ResourceMap section share their header
// complaint.
#define MSG_RESOURCE_BAD_HEADER "%s: %s(%d): keyword line format error for section resource, ignoring section"

// Host rows: also given for a MODEL or TYPE longer than any known one, and
// a HOSTNAME longer than any host name.
#define MSG_UNKNOWN_MODEL "%s: %s(%d): Unknown host model %s. Ignoring host"
#define MSG_UNKNOWN_TYPE "%s: %s(%d): Unknown host type %s. Ignoring host"
#define MSG_INVALID_HOST "%s: %s(%d): Invalid hostname %s in section host. Ignoring host"

// Hosts named in a LOCATION that are not servers of the own cluster.
#define MSG_HOST_NOT_USED "%s: Host <%s> is not used by cluster <%s>;ignoring"

#endif
