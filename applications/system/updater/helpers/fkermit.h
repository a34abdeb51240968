// A send-only Kermit: one file, sent as "FIRMWA.RPS", stop-and-wait, block check type 1,
// control prefix '#', no eighth-bit prefixing, no repeat counts, extended-length packets for the
// file data. Transport-neutral: frames go out and file data comes in through KermitIo, received
// bytes are pushed in by the owner. No timers, no threads: the owner calls kermit_resend when no
// reply came in its time-out. A damaged reply (a wrong block check, end or length, or a frame cut
// short) is answered by sending the last packet again, as a NAK is; a packet goes out at most five
// times more before the transfer fails.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

static inline uint8_t kermit_tochar(uint32_t x) { return (uint8_t)(x + 32u); }
static inline uint32_t kermit_fromchar(uint8_t c) { return (uint32_t)(uint8_t)(c - 32u); }
static inline uint8_t kermit_ctl(uint8_t c) { return (uint8_t)(c ^ 64u); }
static inline uint8_t kermit_next_seq(uint8_t s) { return (uint8_t)((s + 1u) % 64u); }
// Block check type 1 of a running byte sum.
static inline uint8_t kermit_checksum_fold(uint32_t sum) { return kermit_tochar((sum + ((sum >> 6) & 3u)) & 63u); }
uint8_t kermit_checksum(const uint8_t* data, size_t length);

typedef enum {
    KermitPacketTypeInit = 'S',
    KermitPacketTypeData = 'D',
    KermitPacketTypeEof = 'Z',
    KermitPacketTypeAck = 'Y',
    KermitPacketTypeNak = 'N',
    KermitPacketTypeBreak = 'B',
    KermitPacketTypeFile = 'F',
} KermitPacketType;

#define KERMIT_MARK 0x01u
#define KERMIT_END 0x0Du
#define KERMIT_QCTL 0x23u
#define KERMIT_FILE_NAME "FIRMWA.RPS"
#define KERMIT_DEFAULT_MAX_PACKET_LENGTH 94u
#define KERMIT_DEFAULT_MAX_EXT_PACKET_LENGTH 9024u

// The data field of the S packet and of the reply to it.
typedef struct {
    uint8_t maxl, timo, npad, padc, eol, qctl, ebq, bct, rpt, capas, wslots, maxlx1, maxlx2;
} KermitInitPacket;

// An encoded frame, MARK through END (or, while receiving, only its data field).
typedef struct {
    uint8_t* data;
    int32_t sz;
} KermitPacket;

typedef struct {
    // Fills up to `length` bytes of file data; the count, 0 at end of file, negative when the file
    // cannot be read: the transfer then ends without the end-of-file packet, so that the peer
    // never takes a partial file for a whole one.
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
    // Transmits a frame; the count sent (the full length on success).
    int32_t (*comms_send)(void* context, const uint8_t* data, size_t length);
} KermitIo;

typedef enum {
    KermitPacketStateError = 0,
    KermitPacketStateWaitMark = 1,
    KermitPacketStateWaitLen = 2,
    KermitPacketStateWaitSeq = 3,
    KermitPacketStateWaitType = 4,
    KermitPacketStateWaitContents = 5,
    KermitPacketStateWaitChecksum = 6,
    KermitPacketStateWaitEnd = 7,
} KermitPacketState;

typedef enum {
    KermitFileTransferStateIdle = 0,
    KermitFileTransferStateSyncParams = 1,
    KermitFileTransferStateSendFileName = 2,
    KermitFileTransferStateSendFileData = 3,
    KermitFileTransferStateSendFileEof = 4,
    KermitFileTransferStateSendBreak = 5,
    KermitFileTransferStateDone = 6,
} KermitFileTransferState;

typedef struct Kermit Kermit;

Kermit* kermit_alloc(const KermitIo* io, void* context);
void kermit_free(Kermit* kermit);
// Sequence 0, maximum lengths 94 and 9024, no packet held, receiver waiting for a mark, Idle.
void kermit_reset_state(Kermit* kermit);
// Sends the S packet (the transfer must be Idle); true when it went out.
bool kermit_start(Kermit* kermit, uint8_t timeout_seconds);
// The owner's time-out: no reply came to the last packet. Sends it again (a partial reply is
// dropped); false when there is none, the retransmissions are used up or the receiver is in Error.
bool kermit_resend(Kermit* kermit);
// Feeds received bytes in order; false at the first byte the receiver rejects.
bool kermit_feed_serial_data(Kermit* kermit, const uint8_t* data, size_t length);
bool kermit_feed_byte(Kermit* kermit, uint8_t c);
// The transfer is not Done.
bool kermit_is_active(Kermit* kermit);

KermitFileTransferState kermit_get_transfer_state(Kermit* kermit);
uint32_t kermit_get_max_packet_length(Kermit* kermit);
uint32_t kermit_get_max_ext_packet_length(Kermit* kermit);

#ifdef __cplusplus
}
#endif
