// The co-processor model's Kermit receiver.
#include "coproc_kermit_rx.h"

namespace {

// Makes a small number printable: 0 to 94 become the characters 32 to 126.
uint8_t tochar(uint32_t x) { return uint8_t(x + 32); }
// A character below 32 wraps to a huge number, so feed() tests the length byte's range before
// using the result.
uint32_t unchar(uint8_t c) { return uint32_t(c) - 32; }
uint8_t check1(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for(size_t i = 0; i < n; i++) s += p[i];
    // Folds bits 6 and 7 of the sum into the low six: a sum of 200 gives (200 + 3) & 63 = 11, sent
    // as '+'.
    return tochar((s + ((s >> 6) & 3)) & 63);
}

} // namespace

std::vector<uint8_t> CoprocKermitReceiver::frame(uint8_t seq, char type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f;
    f.reserve(data.size() + 6);
    f.push_back(0x01);
    // The length counts sequence, type, data and check, hence the 3. An empty acknowledgement of
    // packet 0 has length '#' and check '>'. Data must stay within 91 bytes for the length to
    // remain printable.
    f.push_back(tochar(uint32_t(data.size()) + 3));
    f.push_back(tochar(seq));
    f.push_back(uint8_t(type));
    for(uint8_t b : data) f.push_back(b);
    f.push_back(check1(f.data() + 1, f.size() - 1));
    f.push_back(0x0D);
    return f;
}

// Starts a new session. Without it a finished receiver ignores every packet, because done_ stays
// set.
void CoprocKermitReceiver::reset(const Params& params) {
    params_ = params;
    buf_.clear();
    in_frame_ = false;
    expected_ = 0;
    started_ = done_ = eof_received_ = false;
    qctl_ = '#';
    sender_maxl_ = 0;
    data_.clear();
    file_name_.clear();
    packets_ = naks_ = bad_checks_ = data_packets_seen_ = 0;
    // Lies outside the sequence range 0 to 63, so it matches no packet.
    last_refused_ = 0xFF;
    last_reply_.clear();
}

void CoprocKermitReceiver::send(uint8_t seq, char type, const std::vector<uint8_t>& data, ReplyKind kind,
                                char packet_type) {
    std::vector<uint8_t> f = frame(seq, type, data);
    // Only acknowledgements are kept for repeating, which includes the parameters sent in answer
    // to S.
    if(type == 'Y') last_reply_ = f;
    reply_(f, kind, packet_type);
}

// Undoes control prefixing: '#' 'M' becomes 0x0D and '##' becomes '#'. False if the data ends on a
// bare prefix.
bool CoprocKermitReceiver::decode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) const {
    for(size_t i = 0; i < in.size(); i++) {
        uint8_t c = in[i];
        if(c == qctl_) {
            if(++i >= in.size()) return false;
            c = in[i];
            // The prefix itself comes through literally; anything else is a control character.
            if((c & 0x7F) != qctl_) c ^= 0x40;
        }
        out.push_back(c);
    }
    return true;
}

void CoprocKermitReceiver::feed(uint8_t byte) {
    if(byte == 0x01) { // MARK starts a frame anywhere
        buf_.assign(1, byte);
        in_frame_ = true;
        return;
    }
    if(!in_frame_) return;
    buf_.push_back(byte);
    if(buf_.size() < 2) return;
    size_t total;
    uint32_t len = unchar(buf_[1]);
    // An unusable length byte drops the frame without a reply, and the parser waits for the next
    // MARK.
    if(buf_[1] < 32 || buf_[1] > 126) {
        in_frame_ = false;
        return;
    }
    if(len == 0) { // extended: header check at 6, LENX counts data and check
        if(buf_.size() < 7) return;
        // The header has its own check so that a damaged length cannot make the parser wait for
        // bytes that will not come.
        if(check1(buf_.data() + 1, 5) != buf_[6]) {
            in_frame_ = false;
            bad_checks_++;
            naks_++;
            send(expected_, 'N', {}, ReplyNak, '?');
            return;
        }
        // The length is two base-95 digits: 10 and 74 give 1024, for a frame of 7 + 1024 + 1 =
        // 1032 bytes.
        uint32_t lenx = unchar(buf_[4]) * 95 + unchar(buf_[5]);
        total = 7 + lenx + 1;
        if(lenx < 1 || lenx > params_.max_ext_packet_length) {
            in_frame_ = false;
            naks_++;
            send(expected_, 'N', {}, ReplyNak, '?');
            return;
        }
    } else {
        // Sequence, type and check alone take 3.
        if(len < 3) {
            in_frame_ = false;
            return;
        }
        // MARK and length byte, the counted bytes, then the closing carriage return.
        total = 2 + len + 1;
    }
    if(buf_.size() < total) return;
    in_frame_ = false;
    if(buf_.back() != 0x0D) {
        bad_checks_++;
        naks_++;
        send(expected_, 'N', {}, ReplyNak, '?');
        return;
    }
    size_t check_at = total - 2;
    if(check1(buf_.data() + 1, check_at - 1) != buf_[check_at]) {
        bad_checks_++;
        naks_++;
        send(expected_, 'N', {}, ReplyNak, '?');
        return;
    }
    size_t data_at = len == 0 ? 7 : 4;
    std::vector<uint8_t> data(buf_.begin() + long(data_at), buf_.begin() + long(check_at));
    packet(uint8_t(unchar(buf_[2])), char(buf_[3]), data);
}

void CoprocKermitReceiver::packet(uint8_t seq, char type, const std::vector<uint8_t>& data) {
    if(done_) return;
    if(seq != expected_) {
        // Adding 63 modulo 64 steps back by one without going negative: when 0 is expected, the
        // previous packet is 63.
        if(seq == (expected_ + 63) % 64 && !last_reply_.empty()) {
            reply_(last_reply_, ReplyAck, type); // our acknowledgement was lost: repeat it
        } else {
            naks_++;
            send(expected_, 'N', {}, ReplyNak, type);
        }
        return;
    }
    if(!started_ && type != 'S') {
        naks_++;
        send(expected_, 'N', {}, ReplyNak, type);
        return;
    }
    std::vector<uint8_t> decoded;
    switch(type) {
    case 'S': {
        started_ = true;
        if(data.size() > 0) sender_maxl_ = unchar(data[0]);
        if(data.size() > 5 && data[5] != ' ') qctl_ = data[5];
        // The last two bytes split the extended length in base 95, the form feed() reads back.
        std::vector<uint8_t> mine = {tochar(params_.max_packet_length), tochar(params_.timeout_seconds), tochar(0),
                                     0x40, tochar(13), '#', 'N', '1', ' ', tochar(2), ' ',
                                     tochar(params_.max_ext_packet_length / 95),
                                     tochar(params_.max_ext_packet_length % 95)};
        packets_++;
        send(seq, 'Y', mine, ReplyInit, type);
        break;
    }
    case 'F':
        packets_++;
        decode(data, decoded);
        file_name_.assign(decoded.begin(), decoded.end());
        send(seq, 'Y', {}, ReplyAck, type);
        break;
    case 'D':
        // last_refused_ lets the repeat of a refused packet through, so with a count of 2 the
        // first two data packets are each refused once.
        if(data_packets_seen_ < params_.nak_first_data && seq != last_refused_) {
            // Asked to refuse this one once: the sender must send it again.
            data_packets_seen_++;
            last_refused_ = seq;
            naks_++;
            send(expected_, 'N', {}, ReplyNak, type);
            return;
        }
        // Decoding goes to a temporary, so a malformed packet adds nothing to the file.
        if(!decode(data, decoded)) {
            naks_++;
            send(expected_, 'N', {}, ReplyNak, type);
            return;
        }
        packets_++;
        data_.insert(data_.end(), decoded.begin(), decoded.end());
        send(seq, 'Y', {}, ReplyAck, type);
        break;
    case 'Z':
        eof_received_ = true;
        packets_++;
        send(seq, 'Y', {}, ReplyAck, type);
        break;
    case 'A':
        packets_++;
        send(seq, 'Y', {}, ReplyAck, type);
        break;
    case 'B':
        packets_++;
        send(seq, 'Y', {}, ReplyAck, type);
        done_ = true;
        break;
    default:
        naks_++;
        send(expected_, 'N', {}, ReplyNak, type);
        return;
    }
    // Reached by accepted packets only. Refusals return earlier, so the sender's repeat still
    // carries the expected number.
    expected_ = (expected_ + 1) % 64;
}
