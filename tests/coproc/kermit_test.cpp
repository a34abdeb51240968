// The Kermit sender: exact packet bytes, the reply parser, and a transfer to C-Kermit over a
// pseudo-terminal.
#include <applications/system/updater/helpers/fkermit.h>

#include "tests/hal/hal_sim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The test's side of KermitIo: a file in memory and the frames sent.
struct Io {
    Bytes file;
    size_t pos = 0;
    size_t fail_from = SIZE_MAX; // reads at or past this position fail
    std::vector<Bytes> sent;
    bool fail_send = false;
    std::function<void(const uint8_t*, size_t)> on_send;
};

int32_t io_read(void* context, uint8_t* buffer, size_t length) {
    Io* io = static_cast<Io*>(context);
    if(io->pos >= io->fail_from) return -1;
    size_t n = std::min(length, io->file.size() - io->pos);
    if(n) std::memcpy(buffer, io->file.data() + io->pos, n);
    io->pos += n;
    return int32_t(n);
}

int32_t io_send(void* context, const uint8_t* data, size_t length) {
    Io* io = static_cast<Io*>(context);
    if(io->fail_send) return 0;
    io->sent.emplace_back(data, data + length);
    if(io->on_send) io->on_send(data, length);
    return int32_t(length);
}

const KermitIo kIo = {io_read, io_send};

// A normal frame as a receiver builds it (block check 1, computed independently of the sender).
Bytes frame(uint8_t seq, char type, const std::string& data = "") {
    Bytes f;
    f.reserve(data.size() + 6);
    f.push_back(0x01);
    f.push_back(uint8_t(data.size() + 3 + 32));
    f.push_back(uint8_t(seq + 32));
    f.push_back(uint8_t(type));
    for(char c : data) f.push_back(uint8_t(c));
    uint32_t s = 0;
    for(size_t i = 1; i < f.size(); i++) s += f[i];
    f.push_back(uint8_t(((s + ((s >> 6) & 3)) & 63) + 32));
    f.push_back(0x0D);
    return f;
}

// A reply to S: maxl, timo, npad, padc, eol, qctl, ebq, bct, rpt, capas, wslots, maxlx1, maxlx2.
std::string init_reply(uint32_t maxl, uint32_t maxlx) {
    std::string d = {char(maxl + 32), '%', ' ', '@', '-', '#', 'N', '1', ' ', '"', ' ', char(maxlx / 95 + 32),
                     char(maxlx % 95 + 32)};
    return d;
}

bool feed(Kermit* k, const Bytes& b) { return kermit_feed_serial_data(k, b.data(), b.size()); }

// Runs `body` in a child with the hardware layer booted and the log captured.
SimRunResult run(std::function<void()> body, double wall_limit_s = 20) {
    return sim_run([&] {
        hal_sim_boot([&] {
            sim_harness_capture_log();
            body();
        }, false);
    }, wall_limit_s);
}

std::string hex(const Bytes& b) {
    std::string s;
    char t[4];
    for(uint8_t c : b) std::snprintf(t, sizeof(t), "%02X ", c), s += t;
    return s;
}

} // namespace

TEST(Kermit, InitPacketBytes) {
    SimRunResult r = run([] {
        Io io;
        Kermit* k = kermit_alloc(&kIo, &io);
        SIM_CHECK(kermit_start(k, 2));
        const Bytes expected = {0x01, 0x30, 0x20, 0x53, 0x7E, 0x22, 0x20, 0x40, 0x2D, 0x23,
                                0x4E, 0x31, 0x20, 0x22, 0x20, 0x7E, 0x7E, 0x33, 0x0D};
        SIM_CHECK(io.sent.size() == 1 && io.sent[0] == expected);
        if(!io.sent.empty()) sim_harness_print("S: %s\n", hex(io.sent[0]).c_str());
        kermit_free(k);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

// The whole exchange for a small file: S, F, D (control prefixing), Z, B, done.
TEST(Kermit, TransferPacketsAndEncoding) {
    SimRunResult r = run([] {
        Io io;
        io.file = {0x0D, 0x23, 0x41, 0xFF, 0xA3, 0x7F, 0x80, 0x9F, 0x00, 0x20};
        Kermit* k = kermit_alloc(&kIo, &io);
        SIM_CHECK(kermit_start(k, 2));
        SIM_CHECK(feed(k, frame(0, 'Y', init_reply(80, 500))));
        SIM_CHECK_EQ(kermit_get_max_packet_length(k), 80);
        SIM_CHECK_EQ(kermit_get_max_ext_packet_length(k), 500);
        SIM_CHECK(io.sent.size() == 2 && io.sent[1] == frame(1, 'F', "FIRMWA.RPS"));

        SIM_CHECK(feed(k, frame(1, 'Y', "FIRMWA.RPS")));
        SIM_CHECK_EQ(io.sent.size(), 3);
        const Bytes data = {'#', 'M', '#', '#', 'A', 0xFF, 0xA3, '#', '?', '#', 0xC0, '#', 0xDF, '#', '@', ' '};
        Bytes d = {0x01, ' ', uint8_t(2 + 32), 'D', uint8_t((data.size() + 1) / 95 + 32),
                   uint8_t((data.size() + 1) % 95 + 32)};
        d.push_back(kermit_checksum(d.data() + 1, 5));
        d.insert(d.end(), data.begin(), data.end());
        d.push_back(kermit_checksum(d.data() + 1, d.size() - 1));
        d.push_back(0x0D);
        SIM_CHECK(io.sent.size() >= 3 && io.sent[2] == d);
        if(io.sent.size() >= 3) sim_harness_print("D: %s\n", hex(io.sent[2]).c_str());

        SIM_CHECK(feed(k, frame(2, 'Y')));
        SIM_CHECK(io.sent.size() == 4 && io.sent[3] == frame(3, 'Z'));
        SIM_CHECK_EQ(kermit_get_transfer_state(k), KermitFileTransferStateSendFileEof);
        SIM_CHECK(feed(k, frame(3, 'Y')));
        SIM_CHECK(io.sent.size() == 5 && io.sent[4] == frame(4, 'B'));
        SIM_CHECK(kermit_is_active(k));
        SIM_CHECK(feed(k, frame(4, 'Y')));
        SIM_CHECK(!kermit_is_active(k));
        SIM_CHECK_EQ(io.sent.size(), 5);
        kermit_free(k);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_NE(r.output.find("Established max len: 80, max ext len: 500"), std::string::npos);
    EXPECT_NE(r.output.find("EOF packet"), std::string::npos);
    EXPECT_NE(r.output.find("File transfer done"), std::string::npos);
}

// A file that cannot be read to its end is never closed with Z: the transfer stops at the read
// error, with nothing sent, so the peer holds an unfinished file and installs nothing.
TEST(Kermit, AReadErrorEndsTheTransferWithoutEof) {
    for(size_t fail_from : {size_t(0), size_t(4511)}) {
        SimRunResult r = run([fail_from] {
            Io io;
            io.file.assign(9000, 'x');
            io.fail_from = fail_from;
            Kermit* k = kermit_alloc(&kIo, &io);
            kermit_start(k, 2);
            SIM_CHECK(feed(k, frame(0, 'Y', init_reply(94, 9024))));
            uint8_t seq = 1; // the reply to F asks for the first data packet
            if(fail_from > 0) SIM_CHECK(feed(k, frame(seq++, 'Y'))); // the first data packet went out
            const size_t before = io.sent.size();
            SIM_CHECK(!feed(k, frame(seq, 'Y')));
            SIM_CHECK_EQ(io.sent.size(), before);
            for(const Bytes& f : io.sent) SIM_CHECK(f.size() < 4 || f[3] != 'Z');
            SIM_CHECK_EQ(kermit_get_transfer_state(k), KermitFileTransferStateSendFileData);
            kermit_free(k);
        });
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        EXPECT_NE(r.output.find("File read error: -1"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("EOF packet"), std::string::npos) << r.output;
    }
}

// An empty file goes straight from F to Z. Data that needs prefixing everywhere still fits the
// peer's extended length, block check included.
TEST(Kermit, EmptyFileAndPacketLengthBound) {
    SimRunResult r = run([] {
        Io io;
        Kermit* k = kermit_alloc(&kIo, &io);
        kermit_start(k, 2);
        feed(k, frame(0, 'Y', init_reply(94, 9024)));
        SIM_CHECK(feed(k, frame(1, 'Y')));
        SIM_CHECK(io.sent.size() == 3 && io.sent[2] == frame(2, 'Z'));
        kermit_free(k);

        for(uint32_t maxlx : {3u, 100u, 101u, 9024u}) {
            Io zeros;
            zeros.file.assign(20000, 0x00);
            Kermit* z = kermit_alloc(&kIo, &zeros);
            kermit_start(z, 2);
            feed(z, frame(0, 'Y', init_reply(94, maxlx)));
            feed(z, frame(1, 'Y'));
            size_t carried = 0;
            uint8_t seq = 2;
            while(kermit_get_transfer_state(z) == KermitFileTransferStateSendFileData && zeros.sent.size() < 30000) {
                const Bytes& p = zeros.sent.back();
                uint32_t lenx = uint32_t(p[4] - 32) * 95 + uint32_t(p[5] - 32);
                SIM_CHECK_EQ(p[3], 'D');
                SIM_CHECK_LE(lenx, maxlx);
                SIM_CHECK_EQ(lenx, p.size() - 8);
                carried += (lenx - 1) / 2;
                feed(z, frame(seq, 'Y'));
                seq = (seq + 1) % 64;
            }
            SIM_CHECK_EQ(carried, 20000);
            kermit_free(z);
        }
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST(Kermit, NakRetransmitsTheSamePacket) {
    SimRunResult r = run([] {
        Io io;
        io.file.assign(10, 'x');
        Kermit* k = kermit_alloc(&kIo, &io);
        kermit_start(k, 2);
        SIM_CHECK(feed(k, frame(0, 'N')));
        SIM_CHECK(io.sent.size() == 2 && io.sent[1] == io.sent[0]);
        feed(k, frame(0, 'Y', init_reply(94, 9024)));
        SIM_CHECK(feed(k, frame(1, 'N')));
        SIM_CHECK(io.sent.size() == 4 && io.sent[3] == frame(1, 'F', "FIRMWA.RPS"));
        // A peer that refuses the packet for ever: five retransmissions, then the transfer fails.
        for(int i = 0; i < 4; i++) SIM_CHECK(feed(k, frame(1, 'N')));
        SIM_CHECK_EQ(io.sent.size(), 8);
        SIM_CHECK(!feed(k, frame(1, 'N')));
        SIM_CHECK_EQ(io.sent.size(), 8);
        kermit_free(k);

        // Nothing kept after a failed send: a NAK has nothing to retransmit.
        Io failing;
        failing.fail_send = true;
        Kermit* f = kermit_alloc(&kIo, &failing);
        SIM_CHECK(!kermit_start(f, 2));
        SIM_CHECK(!feed(f, frame(0, 'N')));
        kermit_free(f);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_NE(r.output.find("NAK received, retransmitting last packet"), std::string::npos);
    EXPECT_NE(r.output.find("NAK received with no packet to retransmit"), std::string::npos);
}

// Replies the sender refuses: each case feeds bytes after the S packet and names the log line.
TEST(Kermit, RejectedReplies) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool result;
        const char* log;
    } cases[] = {
        {"wrong sequence", frame(5, 'Y', init_reply(94, 9024)), false, "Broken sequencing"},
        {"short init reply", frame(0, 'Y', "~%  @-#N1"), false, "Invalid ACK packet size: 9"},
        {"error packet", frame(0, 'E', "oops"), false, "Unsupported packet type: 'E' (45h)"},
        {"unusable lengths", frame(0, 'Y', init_reply(94, 2)), false, "Unusable peer packet lengths: 94, 2"},
    };
    for(const Case& c : cases) {
        SimRunResult r = run([&c] {
            Io io;
            Kermit* k = kermit_alloc(&kIo, &io);
            kermit_start(k, 2);
            SIM_CHECK_EQ(feed(k, c.bytes), c.result);
            kermit_free(k);
        });
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.describe();
        EXPECT_TRUE(r.failures.empty()) << c.name << ": " << r.describe();
        EXPECT_NE(r.output.find(c.log), std::string::npos) << c.name << ": " << r.output;
    }
}

// A damaged reply (block check, end, a frame cut short or broken off by a new mark) is dropped and
// answered with the last packet again, as is silence when the owner's time-out calls for it; a
// packet goes out at most five more times; a reset starts afresh.
TEST(Kermit, DamagedRepliesAndSilenceRetransmitTheLastPacket) {
    SimRunResult r = run([] {
        Io io;
        Kermit* k = kermit_alloc(&kIo, &io);
        kermit_start(k, 2);
        const Bytes s_packet = io.sent[0];
        Bytes bad_check = frame(0, 'Y', init_reply(94, 9024));
        bad_check[bad_check.size() - 2] ^= 1;
        Bytes bad_end = frame(0, 'Y', init_reply(94, 9024));
        bad_end.back() = 'X';
        const Bytes cut_short = {0x01, '(', ' ', 'Y', 'a', 0x0D};
        const Bytes extended = {0x01, ' ', ' ', 'Y', '!', '"', 'x', 'x', 0x0D};
        const Bytes too_long = {0x01, '~' + 1, ' ', 'Y'};
        Bytes broken_off = frame(0, 'Y', init_reply(94, 9024));
        broken_off.resize(8);
        const Bytes good = frame(0, 'Y', init_reply(94, 9024));
        broken_off.insert(broken_off.end(), good.begin(), good.end());
        for(const Bytes* damaged : std::initializer_list<const Bytes*>{&bad_check, &bad_end, &cut_short, &extended}) {
            SIM_CHECK(feed(k, *damaged));
        }
        SIM_CHECK_EQ(io.sent.size(), 5);
        for(const Bytes& f : io.sent) SIM_CHECK_EQ(f, s_packet);
        // A new mark inside a frame: the good reply after it is taken.
        SIM_CHECK(feed(k, broken_off));
        SIM_CHECK(io.sent.size() == 6 && io.sent[5] == frame(1, 'F', "FIRMWA.RPS"));
        // Five retransmissions of the F packet, then the transfer fails.
        for(int i = 0; i < 4; i++) SIM_CHECK(feed(k, bad_end));
        SIM_CHECK(feed(k, too_long));
        SIM_CHECK(io.sent.size() == 11 && io.sent[10] == io.sent[5]);
        SIM_CHECK(!kermit_resend(k));
        SIM_CHECK_EQ(io.sent.size(), 11);

        kermit_reset_state(k);
        SIM_CHECK(kermit_start(k, 2));
        SIM_CHECK(feed(k, frame(0, 'Y', init_reply(94, 9024))));
        kermit_free(k);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    for(const char* line : {"Checksum mismatch", "Invalid end of packet", "Packet cut short",
                            "Invalid packet length: 0 < 3", "Invalid packet length: 95 > 94",
                            "No reply, retransmitting last packet", "No good reply after 5 retransmissions"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// ---- Interoperation with C-Kermit --------------------------------------------------------------

namespace {

bool have_kermit() { return access("/usr/bin/kermit", X_OK) == 0 || system("command -v kermit >/dev/null 2>&1") == 0; }

} // namespace

// C-Kermit receives over a pseudo-terminal (block check 1, no windows, no streaming); the file it
// stores equals the source. The sender's callbacks are driven from host code over the terminal.
TEST(KermitInterop, CKermitReceivesTheFile) {
    if(!have_kermit()) GTEST_SKIP() << "kermit (C-Kermit) is not installed; install the ckermit package";
    char dir_tmpl[] = "/tmp/coproc_kermit_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir_tmpl));
    const std::string dir = dir_tmpl;

    // Data that exercises the prefixing: every byte value, a long run of zeros, pseudo-random bytes.
    Bytes source;
    for(int i = 0; i < 256; i++) source.push_back(uint8_t(i));
    source.insert(source.end(), 12000, 0x00);
    uint32_t x = 12345;
    for(int i = 0; i < 40000; i++) x = x * 1103515245u + 12345u, source.push_back(uint8_t(x >> 16));

    int master = -1, slave = -1;
    char slave_name[128];
    ASSERT_EQ(openpty(&master, &slave, slave_name, nullptr, nullptr), 0);
    struct termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if(pid == 0) {
        close(master);
        if(chdir(dir.c_str()) != 0) _exit(126);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string cmds = std::string("set line ") + slave_name +
                           ", set carrier-watch off, set flow none, set parity none, set block-check 1,"
                           " set window 1, set streaming off, set file names literal, set file type binary,"
                           " set receive packet-length 4000, receive, exit";
        execlp("kermit", "kermit", "-Y", "-q", "-C", cmds.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(slave);

    SimRunResult r = run([&] {
        Io io;
        io.file = source;
        io.on_send = [&](const uint8_t* data, size_t n) {
            while(n) {
                ssize_t w = write(master, data, n);
                if(w <= 0) return;
                data += w, n -= size_t(w);
            }
        };
        Kermit* k = kermit_alloc(&kIo, &io);
        auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
        // C-Kermit needs a moment to open the line; resend S (as a time-out would) until it answers.
        SIM_CHECK(kermit_start(k, 2));
        bool ok = true;
        auto last_rx = std::chrono::steady_clock::now();
        while(ok && kermit_is_active(k) && elapsed() < std::chrono::seconds(30)) {
            struct pollfd p = {master, POLLIN, 0};
            int n = poll(&p, 1, 200);
            if(n > 0) {
                uint8_t buf[4096];
                ssize_t got = read(master, buf, sizeof(buf));
                if(got <= 0) break;
                last_rx = std::chrono::steady_clock::now();
                ok = kermit_feed_serial_data(k, buf, size_t(got));
            } else if(std::chrono::steady_clock::now() - last_rx > std::chrono::seconds(1)) {
                // Silence: retransmit the last packet, as the owner's time-out would.
                if(!io.sent.empty()) io.on_send(io.sent.back().data(), io.sent.back().size());
                last_rx = std::chrono::steady_clock::now();
            }
        }
        SIM_CHECK(ok);
        SIM_CHECK(!kermit_is_active(k));
        sim_harness_print("frames sent: %zu, max ext len %u\n", io.sent.size(), kermit_get_max_ext_packet_length(k));
        kermit_free(k);
    }, 60);

    int status = 0;
    for(int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(50000);
    if(waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    std::ifstream in(dir + "/FIRMWA.RPS", std::ios::binary);
    Bytes received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received.size(), source.size());
    EXPECT_TRUE(received == source) << "received file differs from the source";
    std::string cleanup = "rm -rf " + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
    printf("%s", r.output.c_str());
}
