#pragma once

// Socket options the SCTP library takes that its public header leaves out (the values of
// netinet/sctp.h in its sources). Include after <usrsctp.h>.
#ifndef SCTP_PLUGGABLE_CC
#define SCTP_PLUGGABLE_CC 0x00001202
#endif
#ifndef SCTP_INTERLEAVING_SUPPORTED
#define SCTP_INTERLEAVING_SUPPORTED 0x00001206
#endif
#ifndef SCTP_FRAG_LEVEL_2
#define SCTP_FRAG_LEVEL_2 0x00000002
#endif
