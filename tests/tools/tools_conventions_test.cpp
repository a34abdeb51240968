// The conventions every program keeps: --version with the firmware version and source
// revision, -h/--help, options before and after the positional arguments, and both the
// "--opt value" and "--opt=value" forms giving the same result.
#include "tests/tools/tools_test_util.h"

#include <regex>

using namespace tools_test;

namespace {

class Conventions : public ToolsTest {};

TEST_F(Conventions, VersionAndHelpInEveryProgram) {
    for(const char* program : {"morvane-sim", "morvane-sd", "morvane-pack", "morvane-asset"}) {
        ToolRun v = run(bin(program) + " --version");
        EXPECT_EQ(v.status, 0) << program;
        // regex_match must cover the whole output, final newline included, so an extra line before
        // or after the version fails too.
        std::regex line(std::string(program) + " r[0-9]+ \\(RAM\\), source [0-9a-f]{8} \\(.*\\), hardware target 22\n");
        EXPECT_TRUE(std::regex_match(v.out, line)) << v.out;
        for(const char* help : {"-h", "--help"}) {
            ToolRun h = run(bin(program) + " " + help);
            EXPECT_EQ(h.status, 0) << program << " " << help;
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // help may go on freely after the usage line's opening.
            EXPECT_EQ(h.out.rfind("usage: " + std::string(program), 0), 0u) << program << " " << help << ": " << h.out;
        }
    }
    // A build step, not a program for users.
    EXPECT_FALSE(fs::exists(bin("morvane-font-gen")));
}

// The tiniest PNG: a 2x1 RGBA picture, through zlib's stored blocks written by hand-free Python.
void write_png(const fs::path& path) {
    // The raw data is one row: filter byte 0, then an opaque red pixel and a blue one with alpha
    // 128. Each chunk's CRC covers its type and data but not its length. A failed ASSERT here
    // returns from this helper only; the calling test goes on.
    ASSERT_EQ(run("python3 -c \"import zlib,struct,sys\n"
                  "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
                  "raw=b'\\x00'+bytes([255,0,0,255,0,0,255,128])\n"
                  "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',2,1,8,6,0,0,0))"
                  "+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\" " + q(path)).status, 0);
}

// Each row: the same request written three ways; the file it makes must be the same each time.
TEST_F(Conventions, OptionFormsAndPlacementGiveTheSameResult) {
    write_png(dir / "in.png");
    spit(dir / "fw.bin", std::string(100, 'x'));
    struct Row {
        // A separate number for each variant keeps one from being judged by a file that an earlier
        // one left behind. The last simulator variant also adds --realtime 1000, so its console
        // text has to stay the same with that option as well.
        std::vector<std::string> commands; // %N is replaced by the variant's number
        // Empty selects the card-image check below, which compares the layout reported by "info
        // --json" instead of the file's bytes.
        std::string output;                // the file compared between variants
        int status;
    } rows[] = {
        {{"morvane-sd create c%N.img --size 320M", "morvane-sd create c%N.img --size=320M",
          "morvane-sd --size 320M create c%N.img"},
         "", 0},
        {{"morvane-pack build --out p%N --target 7 --firmware fw.bin --address 0x08000000",
          "morvane-pack build --out=p%N --target=7 --firmware=fw.bin --address=0x08000000",
          "morvane-pack --target 7 --out p%N build --firmware fw.bin --address 0x08000000"},
         "p%N/update.json", 0},
        {{"morvane-asset image in.png o%N.image --format i8", "morvane-asset image in.png o%N.image --format=i8",
          "morvane-asset image --format i8 in.png o%N.image"},
         "o%N.image", 0},
        {{"morvane-sim --sd s%N.img --sd-size 320M --stop-at 0.2 --console c%N.txt --nvm n%N --flash f%N --otp o%N",
          "morvane-sim --sd=s%N.img --sd-size=320M --stop-at=0.2 --console=c%N.txt --nvm=n%N --flash=f%N --otp=o%N",
          "morvane-sim --stop-at 0.2 --otp o%N --flash f%N --nvm n%N --console c%N.txt --sd s%N.img --sd-size 320M "
          "--realtime 1000"},
         "c%N.txt", 124},
    };
    for(const Row& row : rows) {
        std::string first;
        for(size_t n = 0; n < row.commands.size(); n++) {
            auto fill = [n](std::string text) {
                // Each search starts again from the beginning and ends because the digits put in
                // never form a new %N. For n = 1, "s%N.img" becomes "s1.img".
                for(size_t at; (at = text.find("%N")) != std::string::npos;) text.replace(at, 2, std::to_string(n));
                return text;
            };
            std::string cmd = fill(row.commands[n]);
            // Splits at the first space: bin() gets the program's name, and the rest keeps its
            // leading space as separator. A command without any space would make substr throw.
            ToolRun r = in_dir(bin(cmd.substr(0, cmd.find(' '))) + cmd.substr(cmd.find(' ')));
            EXPECT_EQ(r.status, row.status) << cmd << ": " << r.out;
            if(row.output.empty()) {
                // A card image: the same size and partitions.
                ToolRun info = in_dir(bin("morvane-sd") + " info --json " + fill("c%N.img"));
                // Keeps only the text from "bytes" up to "volumes", so whatever the report says
                // outside that span can't make variants differ. If "bytes" is absent, erase gets
                // npos and empties the string, and the next check fails.
                std::string layout = info.out.substr(0, info.out.find("\"volumes\""));
                layout.erase(0, layout.find("\"bytes\""));
                // 320M counts in binary units: 320 * 1024 * 1024 = 335544320.
                EXPECT_NE(layout.find("\"bytes\": 335544320"), std::string::npos) << cmd << ": " << info.out;
                // Variant 0 becomes the reference and then trivially equals itself; the real
                // comparisons are those of variants 1 and 2.
                if(n == 0) first = layout;
                EXPECT_EQ(layout, first) << cmd;
                continue;
            }
            std::string out = slurp(dir / fill(row.output));
            // Without this, variants that all produced nothing would agree with each other and
            // pass.
            EXPECT_FALSE(out.empty()) << cmd;
            if(n == 0) first = out;
            EXPECT_EQ(out, first) << cmd;
        }
    }
    // The loop proves only that the variants agree; this ties the result to the value asked for,
    // so a --target ignored in all three forms would still be caught.
    EXPECT_NE(slurp(dir / "p0/update.json").find("\"target\": 7"), std::string::npos);
}

// A missing file and a folder given as a file are told apart, in every program.
TEST_F(Conventions, MessagesSayTheCause) {
    // The folder serves the rows that give a folder where a file is expected, and card.img the
    // "put" row, which needs a real image so that the missing source is what gets reported. The
    // name "nope" must never be created here.
    fs::create_directories(dir / "folder");
    ASSERT_EQ(in_dir(bin("morvane-sd") + " create card.img --size 320M").status, 0);
    struct Case {
        std::string command;
        std::string message;
    } cases[] = {
        {"morvane-asset image nope.png o.image --format i8", "morvane-asset: cannot read PNG nope.png: no such file\n"},
        {"morvane-asset image folder o.image --format i8",
         "morvane-asset: cannot read PNG folder: is a folder, not a file\n"},
        {"morvane-asset decode nope.image out.png", "morvane-asset: nope.image: no such file\n"},
        {"morvane-pack build --out p --app nope", "morvane-pack: --app nope: no such file\n"},
        {"morvane-pack build --out p --stage folder", "morvane-pack: --stage folder: is a folder, not a file\n"},
        {"morvane-pack build --out p --resources nope", "morvane-pack: --resources nope: no such folder\n"},
        {"morvane-sd put card.img nope /ext", "morvane-sd: nope: no such file or folder\n"},
        {"morvane-sd ls folder", "morvane-sd: folder: not a regular file\n"},
        {"morvane-sim --flash folder", "morvane-sim: --flash folder: is a folder, not a file\n"},
    };
    for(const Case& c : cases) {
        ToolRun r = in_dir(bin(c.command.substr(0, c.command.find(' '))) + c.command.substr(c.command.find(' ')));
        // morvane-sim is expected to exit with 5 for a bad argument file, the other programs with
        // 1.
        EXPECT_EQ(r.status, c.command.rfind("morvane-sim", 0) == 0 ? 5 : 1) << c.command;
        // Compares the entire output, so the cause has to be a single line with nothing printed
        // around it.
        EXPECT_EQ(r.out, c.message) << c.command;
    }
}

} // namespace
