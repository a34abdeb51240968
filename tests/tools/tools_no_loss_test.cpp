// No silent loss: what a careless user can do to a card image or a package, and what the
// programs do about it (refuse, lock, roll back), each checked against the image's bytes.
#include "tests/tools/tools_test_util.h"

#include <csignal>
#include <regex>

using namespace tools_test;

namespace {

class NoLoss : public ToolsTest {
protected:
    std::string sd(const std::string& args) { return bin("morvane-sd") + " " + args; }
    std::string pack(const std::string& args) { return bin("morvane-pack") + " " + args; }
    std::string sim(const std::string& args) { return bin("morvane-sim") + " " + args; }

    // A blank 320M card in the scratch folder.
    void make_card(const std::string& name = "card.img") {
        ASSERT_EQ(in_dir(sd("create " + name + " --size 320M")).status, 0);
    }

    // Starts a simulator that holds its files and waits (for a program on its console's
    // pseudo-terminal that never comes) until it is ended; returns its pid.
    pid_t start_waiting_sim() {
        pid_t pid = fork();
        if(pid == 0) {
            std::string cmd = "cd " + q(dir) + " && exec " + sim("--sd card.img --console pty --pty-wait 120") +
                              " 2>" + q(dir / "sim1.err");
            execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
            _exit(127);
        }
        EXPECT_TRUE(wait_for([&] { return slurp(dir / "sim1.err").find("waiting") != std::string::npos; }))
            << slurp(dir / "sim1.err");
        return pid;
    }

    void end(pid_t pid) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
    }
};

// Two simulators on one card, or morvane-sd/morvane-pack writing to it during a run, would lose
// files and leave lost clusters: the second program is refused at once, naming the first.
TEST_F(NoLoss, ACardInUseIsRefusedWithTheHoldersPid) {
    make_card();
    spit(dir / "f.txt", "x");
    ASSERT_EQ(in_dir(pack("demo --out pkg")).status, 0);
    pid_t first = start_waiting_sim();
    uint64_t before = image_digest(dir / "card.img");
    std::string in_use = "card.img is in use by another program (pid " + std::to_string(first) + ")";
    struct Case {
        std::string command;
        int status;
        std::string message;
    } cases[] = {
        {sim("--sd card.img --nvm n2.bin --flash f2.bin --console c2.txt"), 5, "morvane-sim: " + in_use + "\n"},
        {sim("--sd s2.img --nvm nvm.bin --flash f2.bin --console c2.txt"), 5,
         "morvane-sim: nvm.bin is in use by another program (pid " + std::to_string(first) + ")\n"},
        {sd("put card.img f.txt /ext"), 1, "morvane-sd: " + in_use + "\n"},
        {sd("ls card.img /ext"), 1, "morvane-sd: " + in_use + "\n"},
        {sd("create card.img --force"), 1, "morvane-sd: " + in_use + "\n"},
        {pack("stage card.img pkg"), 1, "morvane-pack: " + in_use + "\n"},
    };
    for(const Case& c : cases) {
        ToolRun r = in_dir(c.command);
        EXPECT_EQ(r.status, c.status) << c.command;
        // The second simulator also notes the blank card it made for itself.
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.command << ": " << r.out;
    }
    end(first);
    EXPECT_EQ(image_digest(dir / "card.img"), before);
    // Once the simulator is gone the card is free again.
    EXPECT_EQ(in_dir(sd("put card.img f.txt /ext")).status, 0);
}

// Names the card cannot hold apart are refused when the package is built, all of them in one
// message, and by morvane-sd put before anything changes.
TEST_F(NoLoss, NamesTheCardCannotHoldApartAreRefused) {
    spit(dir / "res/Foo.txt", "first");
    spit(dir / "res/foo.txt", "second");
    spit(dir / "res/sub/Name.", "dot");
    spit(dir / "res/sub/x ", "space");
    spit(dir / "res/sub/line\nbreak", "newline");
    spit(dir / "res/sub/a?b", "refused");
    spit(dir / "res/sub/ lead", "blank");
    ToolRun b = in_dir(pack("build --out pkg --resources res"));
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(std::count(b.out.begin(), b.out.end(), '\n'), 1) << b.out;
    for(const char* problem : {"'Foo.txt' and 'foo.txt' differ only in letter case",
                               "'sub/Name.' ends in a dot or a space", "'sub/x ' ends in a dot or a space",
                               "'sub/line\\nbreak' holds a line break", "'sub/a?b' holds '?', which the card refuses",
                               "'sub/ lead' begins with a blank"})
        EXPECT_NE(b.out.find(problem), std::string::npos) << problem << "\n" << b.out;
    EXPECT_FALSE(fs::exists(dir / "pkg"));

    make_card();
    uint64_t before = image_digest(dir / "card.img");
    ToolRun p = in_dir(sd("put card.img res /ext"));
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.out.find("'res/Foo.txt' and 'res/foo.txt' differ only in letter case"), std::string::npos) << p.out;
    EXPECT_EQ(image_digest(dir / "card.img"), before);
}

// A name of 200 bytes goes into the archive as a pax record, the device unpacks it, and
// morvane-sd gets it back; names up to the card's 255 bytes come back too (their temporary
// files have short names), and a failed get leaves nothing behind.
TEST_F(NoLoss, LongNamesRoundTripAndAFailedGetLeavesNothing) {
    const std::string long200(200, 'n'), long255(255, 'm');
    spit(dir / ("res/sub/" + long200), "two hundred");
    ASSERT_EQ(in_dir(pack("build --out pkg --resources res")).status, 0);
    ToolRun tar = in_dir("tar tf pkg/resources.tar");
    EXPECT_NE(tar.out.find("sub/" + long200 + "\n"), std::string::npos) << tar.out;
    make_card();
    ASSERT_EQ(in_dir(pack("stage card.img pkg")).status, 0);
    ToolRun r = in_dir(sim("--sd card.img --console con.txt --stop-at 60"));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(in_dir(sd("get card.img /ext/sub out")).status, 0);
    EXPECT_EQ(slurp(dir / "out" / long200), "two hundred");
    // With the card's time of the file.
    ToolRun l = in_dir(sd("ls -l card.img /ext/sub"));
    ToolRun t = in_dir("TZ=UTC date -r out/" + long200 + " '+%Y-%m-%d %H:%M:%S'");
    EXPECT_NE(l.out.find(t.out.substr(0, 19)), std::string::npos) << l.out << t.out;

    spit(dir / ("host/" + long255), "255");
    ASSERT_EQ(in_dir(sd("put card.img host /ext")).status, 0);
    ToolRun g = in_dir(sd("get card.img /ext/host back"));
    EXPECT_EQ(g.status, 0) << g.out;
    EXPECT_EQ(slurp(dir / "back" / long255), "255");

    // The second file cannot be written (a file size limit stands for a full disk): the first
    // one and the folder go again, and the message names the file and the cause.
    spit(dir / "two/a.txt", "a");
    spit(dir / "two/b.bin", std::string(300000, 'b'));
    ASSERT_EQ(in_dir(sd("put card.img two /ext")).status, 0);
    ToolRun f = in_dir("trap '' XFSZ; ulimit -f 100; " + sd("get card.img /ext/two copy"));
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.out.find("copy/b.bin: File too large"), std::string::npos) << f.out;
    EXPECT_FALSE(fs::exists(dir / "copy"));
    for(auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().string().find(".part"), std::string::npos);
}

// Python's tarfile writes pax headers (a global one first): the archive is still one whose
// first member is the Manifest, and stage and the device take it.
TEST_F(NoLoss, APaxArchiveFromPythonIsStaged) {
    spit(dir / "res/a.txt", "a");
    ASSERT_EQ(in_dir(pack("build --out pkg --resources res")).status, 0);
    ASSERT_EQ(in_dir("python3 -c \"import tarfile,io\n"
                     "src=tarfile.open('pkg/resources.tar')\n"
                     "out=tarfile.open('pax.tar','w',format=tarfile.PAX_FORMAT,pax_headers={'comment':'made by python'})\n"
                     "for m in src.getmembers():\n"
                     "  m.pax_headers={'comment':'x'}\n"
                     "  out.addfile(m, src.extractfile(m) if m.isfile() else None)\n"
                     "out.close()\" && cp pax.tar pkg/resources.tar")
                  .status,
              0);
    EXPECT_NE(slurp(dir / "pkg/resources.tar").substr(0, 100).find("PaxHeader"), std::string::npos);
    make_card();
    ToolRun s = in_dir(pack("stage card.img pkg"));
    ASSERT_EQ(s.status, 0) << s.out;
    ToolRun r = in_dir(sim("--sd card.img --console con.txt --stop-at 60"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(in_dir(sd("cat card.img /ext/a.txt")).out, "a");
}

// create over an existing card refuses unless told --force.
TEST_F(NoLoss, CreateRefusesToWipeACard) {
    make_card();
    spit(dir / "f.txt", "keep me");
    ASSERT_EQ(in_dir(sd("put card.img f.txt /ext")).status, 0);
    uint64_t before = image_digest(dir / "card.img");
    ToolRun r = in_dir(sd("create card.img --size 320M"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "morvane-sd: card.img exists (give --force to replace it with a blank card)\n");
    EXPECT_EQ(image_digest(dir / "card.img"), before);
    EXPECT_EQ(in_dir(sd("create card.img --size 320M --force")).status, 0);
    EXPECT_NE(in_dir(sd("cat card.img /ext/f.txt")).status, 0);
}

// A full host disk (a file size limit stands for it) is named as the host's, not the card's, and
// the card keeps what it held.
TEST_F(NoLoss, AFullHostDiskIsNamed) {
    make_card();
    spit(dir / "f.txt", "data");
    uint64_t before = image_digest(dir / "card.img");
    ToolRun r = in_dir("trap '' XFSZ; ulimit -f 1000; " + sd("put card.img f.txt /ext"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("morvane-sd: card.img: File too large (writing /ext/f.txt; the image or its undo journal)\n", 0),
              0u)
        << r.out;
    EXPECT_EQ(image_digest(dir / "card.img"), before);
    // And by stage.
    ASSERT_EQ(in_dir(pack("demo --out pkg")).status, 0);
    ToolRun s = in_dir("trap '' XFSZ; ulimit -f 1000; " + pack("stage card.img pkg"));
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.out.find("File too large (the card image or its undo journal)"), std::string::npos) << s.out;
    EXPECT_EQ(image_digest(dir / "card.img"), before);
}

// Bytes the process has written so far (its write calls), from the system's accounting.
uint64_t written_bytes(pid_t pid) {
    std::string io = slurp("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("wchar: ");
    return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

pid_t spawn(const std::string& command, const fs::path& output) {
    pid_t pid = fork();
    if(pid == 0) {
        std::string cmd = "{ " + command + "; } >" + q(output) + " 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

int exit_status(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// SIGINT in the middle of a large put: the undo journal puts the image back as it was.
TEST_F(NoLoss, AnInterruptedPutLeavesTheImageAsItWas) {
    make_card();
    ASSERT_EQ(in_dir("head -c 48000000 /dev/urandom > big.bin").status, 0);
    uint64_t before = image_digest(dir / "card.img");
    pid_t pid = spawn("exec " + sd("put " + q(dir / "card.img") + " " + q(dir / "big.bin") + " /ext"), dir / "put.txt");
    // Interrupted once it has written part of the file.
    EXPECT_TRUE(wait_for([&] { return written_bytes(pid) > (8u << 20); })) << slurp(dir / "put.txt");
    kill(pid, SIGINT);
    EXPECT_EQ(exit_status(pid), 128 + SIGINT);
    EXPECT_EQ(slurp(dir / "put.txt"), "morvane-sd: interrupted by SIGINT; the image is as it was\n");
    EXPECT_EQ(image_digest(dir / "card.img"), before);
    ToolRun check = in_dir(sd("check card.img"));
    EXPECT_EQ(check.status, 0) << check.out;
}

// SIGINT while a package is staged: the card is as it was.
TEST_F(NoLoss, AnInterruptedStageLeavesTheCardAsItWas) {
    ASSERT_EQ(in_dir(sd("create card.img --size 512M")).status, 0);
    ASSERT_EQ(in_dir("mkdir res && head -c 64000000 /dev/urandom > res/big.bin").status, 0);
    ASSERT_EQ(in_dir(pack("build --out pkg --resources res")).status, 0);
    uint64_t before = image_digest(dir / "card.img");
    pid_t pid = spawn("cd " + q(dir) + " && exec " + pack("stage card.img pkg"), dir / "stage.txt");
    EXPECT_TRUE(wait_for([&] { return written_bytes(pid) > (4u << 20); })) << slurp(dir / "stage.txt");
    kill(pid, SIGTERM);
    EXPECT_EQ(exit_status(pid), 128 + SIGTERM);
    EXPECT_EQ(slurp(dir / "stage.txt"), "morvane-pack: interrupted by SIGTERM; the card image is as it was\n");
    EXPECT_EQ(image_digest(dir / "card.img"), before);
}

// SIGINT during a run: the simulator says where the update was, writes its report with outcome
// "interrupted" and keeps the files as a power cut leaves them.
TEST_F(NoLoss, AnInterruptedRunSaysWhereTheUpdateWas) {
    make_card();
    ASSERT_EQ(in_dir(pack("demo --out pkg")).status, 0);
    ASSERT_EQ(in_dir(pack("stage card.img pkg")).status, 0);
    // Paced, so that the update is still running when the signal comes.
    pid_t pid = spawn("cd " + q(dir) + " && exec " + sim("--sd card.img --console con.txt --report r.json --realtime 1"),
                      dir / "sim.txt");
    EXPECT_TRUE(wait_for([&] { return slurp(dir / "con.txt").find("Stage 5, progress") != std::string::npos; }));
    kill(pid, SIGINT);
    EXPECT_EQ(exit_status(pid), 128 + SIGINT);
    std::string err = slurp(dir / "sim.txt");
    EXPECT_TRUE(std::regex_search(err, std::regex("morvane-sim: interrupted by SIGINT at [0-9.]+ s of virtual time, in "
                                                  "stage [0-9]+ \"[^\"]+\" \\([0-9]+% done\\); the card, flash and "
                                                  "backup SRAM files keep what was written, as after a power cut\n")))
        << err;
    std::string report = slurp(dir / "r.json");
    EXPECT_NE(report.find("\"outcome\": \"interrupted\""), std::string::npos) << report;
    // The next boot starts where the power cut left the update.
    ToolRun again = in_dir(sim("--sd card.img --console con2.txt --stop-at 60"));
    EXPECT_NE(again.status, 5) << again.out;
}

} // namespace
