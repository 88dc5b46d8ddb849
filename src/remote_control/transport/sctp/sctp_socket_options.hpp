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
#ifndef SCTP_GET_SNDBUF_USE
#define SCTP_GET_SNDBUF_USE 0x00001101
#endif

// What SCTP_GET_SNDBUF_USE reads (struct sctp_sockstat): the bytes the association holds to send
// (queued, or sent and not yet acknowledged) and those it holds received.
struct SctpBufferUse {
  sctp_assoc_t assoc_id;
  uint32_t send_bytes;
  uint32_t receive_bytes;
};
