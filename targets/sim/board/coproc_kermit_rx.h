// The Kermit receiver of the simulated co-processor's boot loader: one file per session, normal and
// extended packets with block check type 1, control-prefix decoding, sequence checks. It answers
// the S packet with its own parameters, acknowledges every good packet, acknowledges a repeated
// packet again, and asks for the expected one (NAK) after a bad block check or a packet out of
// order. It keeps no time: the owner delays and sends the replies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CoprocKermitReceiver {
public:
    enum ReplyKind { ReplyInit, ReplyAck, ReplyNak };
    using ReplyFn = std::function<void(const std::vector<uint8_t>& frame, ReplyKind kind, char packet_type)>;

    struct Params {
        uint32_t max_packet_length = 94;    // normal packets this side takes
        uint32_t max_ext_packet_length = 1024; // extended packets this side takes (LENX)
        uint8_t timeout_seconds = 10;
        uint32_t nak_first_data = 0;        // NAK the first N data packets once each
    };

    explicit CoprocKermitReceiver(ReplyFn reply) : reply_(std::move(reply)) {}
    void reset(const Params& params);
    void feed(uint8_t byte);

    bool done() const { return done_; } // B acknowledged
    const std::vector<uint8_t>& data() const { return data_; }
    const std::string& file_name() const { return file_name_; }
    uint32_t packets() const { return packets_; } // good packets received
    uint32_t naks() const { return naks_; }
    uint32_t bad_checks() const { return bad_checks_; }
    bool eof_received() const { return eof_received_; } // Z taken in this session
    // Sender parameters from its S packet (maxl, maxlx).
    uint32_t sender_max_packet_length() const { return sender_maxl_; }

    // A normal frame (block check 1).
    static std::vector<uint8_t> frame(uint8_t seq, char type, const std::vector<uint8_t>& data);

private:
    void packet(uint8_t seq, char type, const std::vector<uint8_t>& data);
    void send(uint8_t seq, char type, const std::vector<uint8_t>& data, ReplyKind kind, char packet_type);
    bool decode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) const;

    ReplyFn reply_;
    Params params_;
    // Frame parser.
    std::vector<uint8_t> buf_;
    bool in_frame_ = false;
    // Session.
    uint8_t expected_ = 0;
    bool started_ = false, done_ = false, eof_received_ = false;
    uint8_t qctl_ = '#';
    uint32_t sender_maxl_ = 0;
    std::vector<uint8_t> data_;
    std::string file_name_;
    uint32_t packets_ = 0, naks_ = 0, bad_checks_ = 0, data_packets_seen_ = 0;
    uint8_t last_refused_ = 0xFF;
    std::vector<uint8_t> last_reply_;
};
