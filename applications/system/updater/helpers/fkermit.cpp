// The Kermit sender: packet encoding, the reply parser and the transfer state machine.
#include <applications/system/updater/helpers/fkermit.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>

#include <string.h>

#define TAG "Kermit"

#define KERMIT_INIT_DATA_LENGTH 13u
// A peer must take at least the F packet and an empty reply (normal packets), and one encoded
// data byte with its block check (extended packets).
#define KERMIT_MIN_PEER_PACKET_LENGTH 10u
#define KERMIT_MIN_PEER_EXT_PACKET_LENGTH 3u
// Retransmissions of one packet (after damaged replies or silence) before the transfer fails.
#define KERMIT_MAX_RETRANSMISSIONS 5u

typedef struct {
    KermitPacket* contents;
    uint8_t type;
    KermitPacketState state;
    uint8_t seq;
    uint32_t len;
    uint32_t sum;
    uint8_t checksum;
} KermitRx;

struct Kermit {
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    uint8_t seq_counter;
    KermitIo io;
    void* io_context;
    KermitRx rx;
    KermitPacket* last_packet;
    uint8_t retransmissions; // of last_packet, after damaged replies or silence
    KermitFileTransferState file_transfer_state;
};

uint8_t kermit_checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for(size_t i = 0; i < length; i++) sum += data[i];
    return kermit_checksum_fold(sum);
}

static KermitPacket* kermit_packet_alloc(size_t size) {
    KermitPacket* packet = (KermitPacket*)velk_malloc(sizeof(KermitPacket));
    packet->data = (uint8_t*)velk_malloc(size ? size : 1);
    packet->sz = (int32_t)size;
    return packet;
}

static void kermit_packet_free(KermitPacket* packet) {
    if(!packet) return;
    velk_free(packet->data);
    velk_free(packet);
}

static KermitPacket* kermit_create_packet(Kermit* kermit, uint8_t type, const uint8_t* data, size_t n) {
    velk_check(data || n == 0);
    velk_check(n <= kermit->max_packet_length);
    KermitPacket* packet = kermit_packet_alloc(n + 6);
    uint8_t* f = packet->data;
    f[0] = KERMIT_MARK;
    f[1] = kermit_tochar((uint32_t)n + 3u);
    f[2] = kermit_tochar(kermit->seq_counter);
    f[3] = type;
    if(n) memcpy(f + 4, data, n);
    f[4 + n] = kermit_checksum(f + 1, 3 + n);
    f[5 + n] = KERMIT_END;
    kermit->seq_counter = kermit_next_seq(kermit->seq_counter);
    return packet;
}

static KermitPacket* kermit_create_ext_packet(Kermit* kermit, uint8_t type, const uint8_t* data, size_t n) {
    velk_check(data);
    velk_check(n <= kermit->max_ext_packet_length);
    KermitPacket* packet = kermit_packet_alloc(n + 9);
    uint8_t* f = packet->data;
    f[0] = KERMIT_MARK;
    f[1] = kermit_tochar(0);
    f[2] = kermit_tochar(kermit->seq_counter);
    f[3] = type;
    f[4] = kermit_tochar((uint32_t)(n + 1) / 95u);
    f[5] = kermit_tochar((uint32_t)(n + 1) % 95u);
    f[6] = kermit_checksum(f + 1, 5);
    memcpy(f + 7, data, n);
    f[7 + n] = kermit_checksum(f + 1, 6 + n);
    f[8 + n] = KERMIT_END;
    kermit->seq_counter = kermit_next_seq(kermit->seq_counter);
    return packet;
}

static bool kermit_tx_packet(Kermit* kermit, const KermitPacket* packet) {
    return kermit->io.comms_send(kermit->io_context, packet->data, (size_t)packet->sz) == packet->sz;
}

// Sends a new packet; it is kept for retransmission when it went out. No packet (the file could
// not be read) sends nothing and fails.
static bool kermit_send_new(Kermit* kermit, KermitPacket* packet) {
    if(!packet) return false;
    if(kermit_tx_packet(kermit, packet)) {
        kermit->last_packet = packet;
        kermit->retransmissions = 0;
        return true;
    }
    kermit_packet_free(packet);
    return false;
}

// Sends the last packet again because its reply was damaged or never came: the peer answers a
// packet it has already taken with its acknowledgement again. Bounded, so that a dead link ends
// the transfer.
static bool kermit_retransmit(Kermit* kermit) {
    if(!kermit->last_packet) {
        VELK_LOG_E(TAG, "No packet to retransmit");
        return false;
    }
    if(kermit->retransmissions >= KERMIT_MAX_RETRANSMISSIONS) {
        VELK_LOG_E(TAG, "No good reply after %u retransmissions", (unsigned)kermit->retransmissions);
        return false;
    }
    kermit->retransmissions++;
    return kermit_tx_packet(kermit, kermit->last_packet);
}

static KermitPacket* kermit_encode_file_header_packet(Kermit* kermit, const char* name) {
    return kermit_create_packet(kermit, KermitPacketTypeFile, (const uint8_t*)name, strlen(name));
}

static KermitPacket* kermit_encode_file_data_packet(Kermit* kermit) {
    velk_check(kermit->file_transfer_state == KermitFileTransferStateSendFileData);
    velk_check(kermit->max_ext_packet_length >= KERMIT_MIN_PEER_EXT_PACKET_LENGTH);
    // The extended length counts the block check: prefixing may double the data, so half of what
    // is left after the check byte is read.
    const size_t read_max = (kermit->max_ext_packet_length - 1u) / 2u;
    uint8_t* raw = (uint8_t*)velk_malloc(read_max);
    uint8_t* encoded = (uint8_t*)velk_malloc(kermit->max_ext_packet_length);
    int32_t got = kermit->io.src_file_read(kermit->io_context, raw, read_max);
    if(got < 0) {
        VELK_LOG_E(TAG, "File read error: %ld", (long)got);
        velk_free(encoded);
        velk_free(raw);
        return NULL;
    }
    size_t n = 0;
    for(int32_t i = 0; i < got && (size_t)i < read_max; i++) {
        uint8_t b = raw[i];
        if((b & 0x60u) == 0 || b == 0x7Fu) {
            encoded[n++] = KERMIT_QCTL;
            encoded[n++] = kermit_ctl(b);
        } else if(b == KERMIT_QCTL) {
            encoded[n++] = KERMIT_QCTL;
            encoded[n++] = KERMIT_QCTL;
        } else {
            encoded[n++] = b;
        }
    }
    KermitPacket* packet;
    if(n == 0) {
        VELK_LOG_I(TAG, "EOF packet");
        packet = kermit_create_packet(kermit, KermitPacketTypeEof, NULL, 0);
        kermit->file_transfer_state = KermitFileTransferStateSendFileEof;
    } else {
        packet = kermit_create_ext_packet(kermit, KermitPacketTypeData, encoded, n);
    }
    velk_free(encoded);
    velk_free(raw);
    return packet;
}

static bool kermit_parse_session_params(Kermit* kermit, const KermitPacket* ack) {
    // Peers may add fields after the ones this sender knows; those are ignored.
    if(ack->sz < (int32_t)KERMIT_INIT_DATA_LENGTH) {
        VELK_LOG_E(TAG, "Invalid ACK packet size: %ld", (long)ack->sz);
        return false;
    }
    const uint32_t maxl = kermit_fromchar(ack->data[0]);
    const uint32_t maxlx = kermit_fromchar(ack->data[11]) * 95u + kermit_fromchar(ack->data[12]);
    if(maxl < KERMIT_MIN_PEER_PACKET_LENGTH || maxlx < KERMIT_MIN_PEER_EXT_PACKET_LENGTH) {
        VELK_LOG_E(TAG, "Unusable peer packet lengths: %ld, %ld", (long)maxl, (long)maxlx);
        return false;
    }
    kermit->max_packet_length = maxl;
    kermit->max_ext_packet_length = maxlx;
    VELK_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", (long)kermit->max_packet_length,
               (long)kermit->max_ext_packet_length);
    return true;
}

static bool kermit_process_packet(Kermit* kermit) {
    KermitRx* rx = &kermit->rx;
    if(kermit_next_seq(rx->seq) != kermit->seq_counter) {
        VELK_LOG_E(TAG, "Broken sequencing");
        return false;
    }
    if(rx->type == KermitPacketTypeNak) {
        VELK_LOG_W(TAG, "NAK received, retransmitting last packet");
        if(!kermit->last_packet) {
            VELK_LOG_E(TAG, "NAK received with no packet to retransmit");
            return false;
        }
        // Counted with the other retransmissions: a peer that refuses one packet for ever ends the
        // transfer instead of keeping the link busy without end.
        return kermit_retransmit(kermit);
    }
    if(rx->type != KermitPacketTypeAck) {
        VELK_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", rx->type, rx->type);
        return false;
    }

    kermit_packet_free(kermit->last_packet);
    kermit->last_packet = NULL;
    switch(kermit->file_transfer_state) {
    case KermitFileTransferStateSyncParams:
        kermit->file_transfer_state = KermitFileTransferStateSendFileData;
        if(!kermit_parse_session_params(kermit, rx->contents)) return false;
        return kermit_send_new(kermit, kermit_encode_file_header_packet(kermit, KERMIT_FILE_NAME));
    case KermitFileTransferStateSendFileData:
        return kermit_send_new(kermit, kermit_encode_file_data_packet(kermit));
    case KermitFileTransferStateSendFileEof:
        kermit->file_transfer_state = KermitFileTransferStateSendBreak;
        return kermit_send_new(kermit, kermit_create_packet(kermit, KermitPacketTypeBreak, NULL, 0));
    case KermitFileTransferStateSendBreak:
        kermit->file_transfer_state = KermitFileTransferStateDone;
        VELK_LOG_I(TAG, "File transfer done");
        return true;
    default:
        VELK_LOG_E(TAG, "Invalid state for ACK packet: %d", (int)kermit->file_transfer_state);
        return false;
    }
}

static void kermit_rx_drop(KermitRx* rx) {
    kermit_packet_free(rx->contents);
    rx->contents = NULL;
}

// A reply that arrived damaged (its block check or its end wrong, or cut short) is dropped and
// answered by sending the last packet again.
static bool kermit_rx_damaged(Kermit* kermit) {
    kermit_rx_drop(&kermit->rx);
    kermit->rx.state = KermitPacketStateWaitMark;
    return kermit_retransmit(kermit);
}

bool kermit_feed_byte(Kermit* kermit, uint8_t c) {
    velk_check(kermit);
    KermitRx* rx = &kermit->rx;
    // A mark inside a frame starts a new one: bytes of the frame before were lost. Replies carry
    // no control characters, so a mark is never a frame's content.
    if(c == KERMIT_MARK && rx->state > KermitPacketStateWaitMark) {
        kermit_rx_drop(rx);
        rx->state = KermitPacketStateWaitLen;
        return true;
    }
    switch(rx->state) {
    case KermitPacketStateWaitMark:
        if(c == KERMIT_MARK) rx->state = KermitPacketStateWaitLen;
        return true;
    case KermitPacketStateWaitLen: {
        const uint32_t n = kermit_fromchar(c);
        // A length no reply can have is a damaged length byte as often as a peer's error: the
        // bounded retransmission tells the two apart.
        if(n > kermit->max_packet_length) {
            VELK_LOG_E(TAG, "Invalid packet length: %u > %lu", (unsigned)n, (unsigned long)kermit->max_packet_length);
            return kermit_rx_damaged(kermit);
        }
        if(rx->contents) {
            VELK_LOG_E(TAG, "Packet already allocated but not processed");
            rx->state = KermitPacketStateError;
            return false;
        }
        if(n < 3) {
            VELK_LOG_E(TAG, "Invalid packet length: %u < 3", (unsigned)n);
            return kermit_rx_damaged(kermit);
        }
        rx->len = n - 3;
        rx->sum = c;
        rx->contents = kermit_packet_alloc(rx->len);
        rx->contents->sz = 0;
        rx->state = KermitPacketStateWaitSeq;
        return true;
    }
    case KermitPacketStateWaitSeq:
        rx->seq = (uint8_t)kermit_fromchar(c);
        rx->sum += c;
        rx->state = KermitPacketStateWaitType;
        return true;
    case KermitPacketStateWaitType:
        rx->type = c;
        rx->sum += c;
        rx->state = rx->len ? KermitPacketStateWaitContents : KermitPacketStateWaitChecksum;
        return true;
    case KermitPacketStateWaitContents:
        rx->contents->data[rx->contents->sz++] = c;
        rx->sum += c;
        rx->len--;
        if(rx->len == 0) {
            rx->state = KermitPacketStateWaitChecksum;
        } else if(c == KERMIT_END) {
            // A frame ended early: a byte was lost on the line.
            VELK_LOG_E(TAG, "Packet cut short");
            return kermit_rx_damaged(kermit);
        }
        return true;
    case KermitPacketStateWaitChecksum:
        rx->checksum = c;
        rx->state = KermitPacketStateWaitEnd;
        return true;
    case KermitPacketStateWaitEnd: {
        if(c != KERMIT_END) {
            VELK_LOG_E(TAG, "Invalid end of packet");
            return kermit_rx_damaged(kermit);
        }
        if(kermit_checksum_fold(rx->sum) != rx->checksum) {
            VELK_LOG_E(TAG, "Checksum mismatch");
            return kermit_rx_damaged(kermit);
        }
        bool result = kermit_process_packet(kermit);
        kermit_rx_drop(rx);
        rx->state = KermitPacketStateWaitMark;
        return result;
    }
    case KermitPacketStateError:
        VELK_LOG_E(TAG, "Error state");
        VELK_LOG_E(TAG, "Invalid state: %d", (int)rx->state);
        return false;
    }
    VELK_LOG_E(TAG, "Invalid state: %d", (int)rx->state);
    return false;
}

bool kermit_resend(Kermit* kermit) {
    velk_check(kermit);
    VELK_LOG_W(TAG, "No reply, retransmitting last packet");
    if(kermit->rx.state == KermitPacketStateError) return false;
    kermit_rx_drop(&kermit->rx);
    kermit->rx.state = KermitPacketStateWaitMark;
    return kermit_retransmit(kermit);
}

bool kermit_feed_serial_data(Kermit* kermit, const uint8_t* data, size_t length) {
    velk_check(kermit);
    velk_check(data);
    velk_check(length > 0);
    for(size_t i = 0; i < length; i++) {
        if(!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}

void kermit_reset_state(Kermit* kermit) {
    velk_check(kermit);
    kermit->seq_counter = 0;
    kermit->max_packet_length = KERMIT_DEFAULT_MAX_PACKET_LENGTH;
    kermit->max_ext_packet_length = KERMIT_DEFAULT_MAX_EXT_PACKET_LENGTH;
    kermit_rx_drop(&kermit->rx);
    kermit_packet_free(kermit->last_packet);
    kermit->last_packet = NULL;
    kermit->retransmissions = 0;
    memset(&kermit->rx, 0, sizeof(kermit->rx));
    kermit->rx.state = KermitPacketStateWaitMark;
    kermit->file_transfer_state = KermitFileTransferStateIdle;
}

Kermit* kermit_alloc(const KermitIo* io, void* context) {
    velk_check(io);
    Kermit* kermit = (Kermit*)velk_malloc(sizeof(Kermit));
    kermit->io = *io;
    kermit->io_context = context;
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(Kermit* kermit) {
    velk_check(kermit);
    kermit_reset_state(kermit);
    velk_free(kermit);
}

bool kermit_start(Kermit* kermit, uint8_t timeout_seconds) {
    velk_check(kermit);
    velk_check(kermit->file_transfer_state == KermitFileTransferStateIdle);
    kermit->file_transfer_state = KermitFileTransferStateSyncParams;
    const uint8_t init[KERMIT_INIT_DATA_LENGTH] = {
        kermit_tochar(kermit->max_packet_length), // maxl
        kermit_tochar(timeout_seconds), // timo
        kermit_tochar(0), // npad
        kermit_ctl(0), // padc
        kermit_tochar(KERMIT_END), // eol
        KERMIT_QCTL, // qctl
        'N', // ebq: no eighth-bit prefixing
        '1', // bct: block check type 1
        ' ', // rpt: no repeat prefix
        kermit_tochar(2), // capas: long packets
        ' ', // wslots: no sliding windows
        kermit_tochar(kermit->max_ext_packet_length / 95u), // maxlx1
        kermit_tochar(kermit->max_ext_packet_length % 95u), // maxlx2
    };
    return kermit_send_new(kermit, kermit_create_packet(kermit, KermitPacketTypeInit, init, sizeof(init)));
}

bool kermit_is_active(Kermit* kermit) {
    velk_check(kermit);
    return kermit->file_transfer_state != KermitFileTransferStateDone;
}

KermitFileTransferState kermit_get_transfer_state(Kermit* kermit) { return kermit->file_transfer_state; }
uint32_t kermit_get_max_packet_length(Kermit* kermit) { return kermit->max_packet_length; }
uint32_t kermit_get_max_ext_packet_length(Kermit* kermit) { return kermit->max_ext_packet_length; }
