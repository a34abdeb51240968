// Tar extraction on the simulated device: archives made by GNU tar, Python's tarfile, gzip and the
// LZSS encoder are put on a card made by morvane-sd, unpacked by the storage service's client and
// compared with the tree they came from after morvane-sd get; unsafe names; broken archives; open
// retries and card faults.
#include "tests/toolbox/support/toolbox_card.h"

#include <core/log.h>
#include <lib/lzss/lzss_encoder.h>
#include <lib/toolbox/tar/tar_archive.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

// Builds tar archives on the host, has the tar_archive code unpack them on a simulated board, and
// judges the result from the files taken back off the card and from the log. The tests prepare
// files, put them on the card image, call run, and then use get, cat and logged. SIM_CHECK is for
// code inside a run body, the gtest macros for code outside it. Bodies with several cases print a
// "== name" marker before each, so that log_section can cut out the lines of one case.
void write_text(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_text(const fs::path& p) {
    return storage_test_slurp(p.string());
}

int shell(const std::string& command, std::string* out = nullptr) {
    return storage_test_shell(command, out);
}

// Regular files below `dir`: relative names to contents; folders into `dirs`.
std::map<std::string, std::string> tree_of(const fs::path& dir, std::set<std::string>* dirs = nullptr) {
    std::map<std::string, std::string> files;
    // The directory iterator would throw on a missing folder; an empty map lets the caller's
    // comparison fail with a readable message instead.
    if(!fs::exists(dir)) return files;
    for(auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        if(e.is_regular_file()) files[rel] = read_text(e.path());
        else if(e.is_directory() && dirs) dirs->insert(rel);
    }
    return files;
}

// Opens, unpacks and frees in one go, and returns whether both steps succeeded. The archive is
// freed before the check that its file is closed, and that check runs after failures too.
bool unpack(Storage* storage, const std::string& archive, TarOpenMode mode, const std::string& to) {
    TarArchive* a = tar_archive_alloc(storage);
    bool ok = tar_archive_open(a, archive.c_str(), mode) && tar_archive_unpack_to(a, to.c_str(), nullptr);
    tar_archive_free(a);
    SIM_CHECK(toolbox_card_not_open(storage, archive));
    return ok;
}

// The part of the log between "== name" and the next "== " marker.
std::string log_section(const std::string& log, const std::string& name) {
    // The newline makes the match cover the whole name, so "ustar_g" does not find the section of
    // "ustar_ga".
    size_t at = log.find("== " + name + "\n");
    if(at == std::string::npos) return "";
    // Searching from 3 characters on skips this section's own "== ", which would otherwise end it
    // at once.
    size_t end = log.find("== ", at + 3);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// One ustar header block with a valid checksum; `size_field` replaces the octal size if given.
std::string tar_header(const std::string& name, size_t size, char type, const std::string& link = "",
                       const std::string& size_field = "") {
    // Starting with zeros gives the fields that are not set below, and the ends of short names,
    // their NUL padding.
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    // Eleven octal digits and a NUL fill the 12-byte field: 3000 becomes "00000005670".
    std::snprintf(&h[124], 12, "%011zo", size);
    // Raw bytes go in before the checksum is computed, so a malformed size still sits in a header
    // whose checksum is right.
    if(!size_field.empty()) std::memcpy(&h[124], size_field.data(), std::min<size_t>(size_field.size(), 12));
    std::snprintf(&h[136], 12, "%011o", 0);
    h[156] = type;
    std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
    // The literal is split because "\000" would be read as a single octal escape. The eight bytes
    // are "ustar", a NUL and the version "00".
    std::memcpy(&h[257], "ustar\0" "00", 8);
    // The tar checksum counts its own field as eight spaces, so this must come after the other
    // fields are filled and before the sum.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    // Summing as unsigned char matters for size fields with bytes such as 0x80 or 0xff, which a
    // signed char would subtract.
    for(unsigned char c : h) sum += c;
    // Writes six digits and a NUL; the eighth byte keeps its space. The largest possible sum, 512
    // * 255, still fits in six octal digits.
    std::snprintf(&h[148], 8, "%06o", sum);
    return h;
}

std::string tar_entry(const std::string& name, const std::string& data, char type = '0') {
    std::string e = tar_header(name, data.size(), type) + data;
    // Rounds up to whole 512-byte blocks: one data byte gives 513, padded to 1024, while an entry
    // without data stays at 512.
    e.resize((e.size() + 511) / 512 * 512, '\0');
    return e;
}

// Two zero blocks, the end mark of a tar archive.
const std::string kEnd(1024, '\0');

// Holds a source tree and the helpers that pack it. The helpers leave their archives in archives_
// and return the host path; a test then puts that whole folder on the card, so whatever lies in it
// goes along.
class ToolboxTarArchive : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = card_.dir() + "/src";
        // The sizes sit on both sides of the tar block limits: 511 needs padding, 512 none, 16384
        // is exactly 32 blocks and 16385 starts one more.
        files_ = {{"empty.txt", ""},
                  {"f511", toolbox_card_pattern(511, 1)},
                  {"f512", toolbox_card_pattern(512, 2)},
                  {"f16384", toolbox_card_pattern(16384, 3)},
                  {"f16385", toolbox_card_pattern(16385, 4)},
                  {"listed/inner.txt", "inside\n"},
                  {"deep/a/b/c/file.bin", toolbox_card_pattern(3000, 5)},
                  // 137 characters: stored with the ustar prefix field (a long-name record in GNU
                  // format, a path record in pax).
                  {std::string(60, 'p') + "/" + std::string(60, 'q') + "/prefix_name.txt", "prefix\n"}};
        for(auto& [n, c] : files_) write_text(src_ / n, c);
        fs::create_directories(src_ / "emptydir");
        // Gives every archive made from this tree an entry of a type that the unpacker has to skip
        // with a warning.
        fs::create_symlink("f511", src_ / "link");
        archives_ = card_.dir() + "/archives";
        fs::create_directories(archives_);
    }

    // Members named on the command line: the folder "listed" with its content, only the file of
    // "deep/..." (its parents are not in the archive), an empty folder and a symbolic link.
    std::string members() const {
        std::string m;
        // Files below "listed" are left out because naming the folder already brings them in;
        // naming them again would store them twice.
        for(auto& [n, c] : files_)
            if(n.rfind("listed/", 0) != 0) m += " '" + n + "'";
        return m + " listed emptydir link";
    }

    std::string gnu_tar(const std::string& format) {
        std::string out = (archives_ / ("gnu_" + format + ".tar")).string();
        std::string o;
        // -C makes the member names relative to the source tree, so the archive holds no host
        // paths.
        EXPECT_EQ(shell("tar --format=" + format + " -cf '" + out + "' -C '" + src_.string() + "'" + members(), &o), 0) << o;
        return out;
    }

    std::string python_tar() {
        // The script lies outside archives_, so it is not copied to the card with the archives.
        fs::path py = card_.dir() + "/make.py";
        std::string out = (archives_ / "python.tar").string();
        // Adding the top-level names takes folders in with all their content, so here the parents
        // of "deep/..." do have entries, unlike in the archives from gnu_tar. Sorting fixes the
        // order of the top-level entries.
        std::ofstream(py) << "import tarfile, os\nos.chdir('" << src_.string() << "')\n"
                          << "with tarfile.open('" << out << "', 'w') as t:\n"
                          << "    for m in sorted(os.listdir('.')):\n        t.add(m)\n";
        std::string o;
        EXPECT_EQ(shell("python3 '" + py.string() + "'", &o), 0) << o;
        return out;
    }

    // `host_tar` compressed by gzip(1) next to it.
    std::string gzip(const std::string& host_tar) {
        std::string o;
        // -k keeps the plain archive, which is still needed for the plain cases and for the
        // heatshrink copy.
        EXPECT_EQ(shell("gzip -k -9 -f '" + host_tar + "'", &o), 0) << o;
        return host_tar + ".gz";
    }

    // `host_tar` compressed by the package builder's encoder next to it.
    std::string heatshrink(const std::string& host_tar, uint8_t window = 11, uint8_t lookahead = 4) {
        std::string bytes = read_text(host_tar);
        std::vector<uint8_t> hs =
            lzss_encode_hsds(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), window, lookahead);
        write_text(host_tar + ".hs", std::string(hs.begin(), hs.end()));
        return host_tar + ".hs";
    }

    // `got` (a folder taken from the card) holds exactly the source tree, link excepted.
    void expect_source_tree(const std::string& got, const std::string& what) {
        std::string out;
        // diff -r also reports files that exist on one side alone, so extra files on the card fail
        // as well. The link is excluded here and checked on the next line.
        EXPECT_EQ(shell("diff -r -x link '" + src_.string() + "' '" + got + "'", &out), 0) << what << "\n" << out;
        EXPECT_FALSE(fs::exists(fs::path(got) / "link")) << what << ": links are never created";
    }

    // Owns the temporary folder that src_ and archives_ lie in and removes it at the end of the
    // test.
    ToolboxCard card_;
    fs::path src_, archives_;
    std::map<std::string, std::string> files_;
};

} // namespace

// Four archives, each unpacked in six ways, plus one with other encoder parameters, make 25 cases
// in a single run. Each has its own destination, named after the case, so that files and log lines
// can be matched to it.
TEST_F(ToolboxTarArchive, EveryFormatAndWrapperUnpacksIntoTheTreeItCameFrom) {
    struct Source {
        std::string name;
        std::string tar;
        const char* detected; // auto mode's verdict on the plain archive
    };
    // GNU format writes its magic field differently from POSIX ustar, and it is the one source
    // here for which auto mode is expected to report its fallback.
    std::vector<Source> sources = {
        {"ustar", gnu_tar("ustar"), "Tarball detected"},
        {"gnu", gnu_tar("gnu"), "File format cannot be recognized, assuming TAR"},
        {"pax", gnu_tar("pax"), "Tarball detected"},
        {"python", python_tar(), "Tarball detected"},
    };
    struct Case {
        std::string name, archive, dest;
        TarOpenMode mode;
        // Empty when the mode is named outright, since there is then no detection message to look
        // for.
        std::string detected;
    };
    std::vector<Case> cases;
    for(auto& s : sources) {
        // Card paths reuse the host file names, because archives_ as a whole becomes /ext/in
        // further down.
        std::string plain = "/ext/in/" + fs::path(s.tar).filename().string();
        std::string gz = "/ext/in/" + fs::path(gzip(s.tar)).filename().string();
        std::string hs = "/ext/in/" + fs::path(heatshrink(s.tar)).filename().string();
        cases.push_back({s.name + "_r", plain, "/ext/u/" + s.name + "_r", TarOpenModeRead, ""});
        cases.push_back({s.name + "_ra", plain, "/ext/u/" + s.name + "_ra", TarOpenModeReadAuto, s.detected});
        cases.push_back({s.name + "_g", gz, "/ext/u/" + s.name + "_g", TarOpenModeReadGzip, ""});
        cases.push_back({s.name + "_ga", gz, "/ext/u/" + s.name + "_ga", TarOpenModeReadAuto, "Gzip detected"});
        cases.push_back({s.name + "_h", hs, "/ext/u/" + s.name + "_h", TarOpenModeReadHeatshrink, ""});
        cases.push_back({s.name + "_ha", hs, "/ext/u/" + s.name + "_ha", TarOpenModeReadAuto, "Heatshrink detected"});
    }
    // Other encoder parameters, and a destination given with a trailing slash.
    fs::copy_file(sources[0].tar, archives_ / "w8");
    heatshrink((archives_ / "w8").string(), 8, 4);
    // The plain copy served as input for w8.hs alone and is removed so that it does not reach the
    // card.
    fs::remove(archives_ / "w8");
    cases.push_back({"w8", "/ext/in/w8.hs", "/ext/u/w8/", TarOpenModeReadAuto, "Heatshrink detected"});
    card_.put(archives_.string(), "/ext/in");

    card_.run([&](Storage* storage, SdCard*) {
        // The detection and "Extracting" lines are logged at debug level and would be missing from
        // the log otherwise.
        velk_log_set_level(VelkLogLevelDebug);
        for(auto& c : cases) {
            sim_harness_print("== %s\n", c.name.c_str());
            SIM_CHECK(unpack(storage, c.archive, c.mode, c.dest));
        }
    });
    std::string got = card_.get("/ext/u");
    for(auto& c : cases) {
        // The last path component of each destination equals the case name, so the fetched folder
        // has one subfolder per case.
        expect_source_tree(got + "/" + c.name, c.name);
        std::string log = log_section(card_.log(), c.name);
        std::string dest = c.dest.back() == '/' ? c.dest.substr(0, c.dest.size() - 1) : c.dest;
        // The message repeats the destination as it was given, so the w8 case expects its trailing
        // slash here.
        EXPECT_NE(log.find(ToolboxCard::line('I', "TarArch", "Restoring '" + c.dest + "'")), std::string::npos) << c.name << log;
        EXPECT_NE(log.find(ToolboxCard::line('W', "TarArch", "not extracting unsupported type \"link\"")), std::string::npos)
            << c.name << log;
        // A skipped link is worth a warning but must not show up as an error.
        EXPECT_EQ(log.find("[E][TarArch]"), std::string::npos) << c.name << log;
        if(!c.detected.empty()) {
            // The fallback text starts with 'F' and is a warning; the other verdicts are debug
            // lines.
            char level = c.detected[0] == 'F' ? 'W' : 'D';
            EXPECT_NE(log.find(ToolboxCard::line(level, "TarArch", c.detected)), std::string::npos) << c.name << log;
        }
    }
    // The debug lines name each file with its size.
    EXPECT_TRUE(card_.logged('D', "TarArch", "Extracting 16385 bytes to 'f16385'"));
    EXPECT_TRUE(card_.logged('D', "TarArch", "Extracting 0 bytes to 'empty.txt'"));
    std::string out;
    // The card image must still pass the tool's own check after all these writes.
    EXPECT_EQ(card_.sd("check", &out), 0) << out;
}

// Follows one archive through its states (not open, open, unpacked, freed), then tries opens that
// must fail, then write mode. All of it shares one run, with separate destinations so that an
// unwanted folder can be told apart.
TEST_F(ToolboxTarArchive, ProgressAndOpenFailures) {
    std::string plain = gnu_tar("ustar");
    // The two bytes after the version byte are window and lookahead: 0x14 and 4 here, which the
    // log shows as 20 and 4; the next file has 8 and 8.
    write_text(archives_ / "bad_window.hs", std::string("HSDS\x01\x14\x04", 7) + "rest");
    write_text(archives_ / "bad_lookahead.hs", std::string("HSDS\x01\x08\x08", 7) + "rest");
    // Ends inside the four-byte magic, so not even the header can be read.
    write_text(archives_ / "short.hs", "HSD");
    card_.put(archives_.string(), "/ext/in");
    const int32_t plain_size = int32_t(fs::file_size(plain));

    card_.run([&](Storage* storage, SdCard*) {
        TarArchive* a = tar_archive_alloc(storage);
        // Starting at -1 makes it visible whether the call stored anything, as 0 is a valid
        // position.
        int32_t done = -1, total = -1;
        SIM_CHECK(!tar_archive_get_read_progress(a, &done, &total)); // not open
        SIM_CHECK(tar_archive_open(a, "/ext/in/gnu_ustar.tar", TarOpenModeRead));
        // The total is optional: a null pointer for it must be accepted.
        SIM_CHECK(tar_archive_get_read_progress(a, &done, nullptr) && done == 0);
        SIM_CHECK(tar_archive_unpack_to(a, "/ext/out", nullptr));
        SIM_CHECK(tar_archive_get_read_progress(a, &done, &total));
        SIM_CHECK_EQ(total, plain_size);
        // The position need not reach the total, because an archive may have padding behind its
        // end mark.
        SIM_CHECK(done > 0 && done <= total);
        tar_archive_free(a);
        SIM_CHECK(toolbox_card_not_open(storage, "/ext/in/gnu_ustar.tar"));

        // Heatshrink mode on a file without the magic; headers with parameters the decoder refuses;
        // a short file; a missing file; an unknown mode. None leaves a file open or creates one.
        struct Case {
            const char* path;
            TarOpenMode mode;
        } cases[] = {{"/ext/in/gnu_ustar.tar", TarOpenModeReadHeatshrink}, {"/ext/in/bad_window.hs", TarOpenModeReadHeatshrink},
                     {"/ext/in/bad_lookahead.hs", TarOpenModeReadAuto}, {"/ext/in/short.hs", TarOpenModeReadHeatshrink},
                     {"/ext/in/missing.tar", TarOpenModeRead}, {"/ext/in/missing.tar", TarOpenModeReadAuto},
                     {"/ext/in/gnu_ustar.tar", TarOpenMode('x')}};
        // A new archive object per case keeps one failed open from influencing the next. Unpacking
        // after the failed open must be refused too.
        for(const auto& c : cases) {
            TarArchive* b = tar_archive_alloc(storage);
            SIM_CHECK(!tar_archive_open(b, c.path, c.mode));
            SIM_CHECK(!tar_archive_unpack_to(b, "/ext/out2", nullptr));
            tar_archive_free(b);
            SIM_CHECK(toolbox_card_not_open(storage, c.path));
        }
        // Opening for reading must not create the file that it failed to find.
        SIM_CHECK_EQ(storage_common_stat(storage, "/ext/in/missing.tar", nullptr), FSE_NOT_EXIST);
        SIM_CHECK_EQ(storage_common_stat(storage, "/ext/out2", nullptr), FSE_NOT_EXIST);

        // Opened for writing: an empty file, no read progress, nothing to unpack.
        TarArchive* w = tar_archive_alloc(storage);
        SIM_CHECK(tar_archive_open(w, "/ext/new.tar", TarOpenModeWrite));
        SIM_CHECK(!tar_archive_get_read_progress(w, &done, &total));
        SIM_CHECK(!tar_archive_unpack_to(w, "/ext/out3", nullptr));
        tar_archive_free(w);
        FileInfo info = {};
        // The size check shows that opening for writing and closing again adds no end blocks.
        SIM_CHECK(storage_common_stat(storage, "/ext/new.tar", &info) == FSE_OK && info.size == 0);
        SIM_CHECK(toolbox_card_not_open(storage, "/ext/new.tar"));
    });
    expect_source_tree(card_.get("/ext/out"), "progress run");
    EXPECT_TRUE(card_.logged('E', "TarArch", "Cannot open file: /ext/in/missing.tar")) << card_.log();
    EXPECT_TRUE(card_.logged('E', "TarArch", "Invalid heatshrink parameters: window 20, lookahead 4")) << card_.log();
    EXPECT_TRUE(card_.logged('E', "TarArch", "Invalid heatshrink parameters: window 8, lookahead 8")) << card_.log();
}

// One archive mixes names that lead out of the destination with harmless ones that merely look
// odd. The unpack as a whole has to succeed: refused entries are skipped, not treated as errors.
TEST_F(ToolboxTarArchive, EntriesOutsideTheDestinationAreSkipped) {
    // Type '5' is a folder, '2' a symbolic link and '1' a hard link. "./ok/./file.txt" and
    // "ok//double.txt" must come out as plain names below ok, and "..hidden" is allowed because
    // just a whole ".." component leads upwards.
    std::string a = tar_entry("../evil1.txt", "x") + tar_entry("ok/../../evil2.txt", "x") +
                    tar_entry("/abs.txt", "x") + tar_entry("/ext/abs2.txt", "x") + tar_entry("..", "", '5') +
                    tar_entry("../up/", "", '5') + tar_entry("./ok/./file.txt", "fine") +
                    tar_entry("ok//double.txt", "double") + tar_entry("ok/..hidden", "dots in a name are fine") +
                    tar_entry("/", "", '5') + tar_entry("./", "", '5') + tar_header("ok/sym", 0, '2', "../../evil3.txt") +
                    tar_header("ok/hard", 0, '1', "/abs.txt") + kEnd;
    write_text(archives_ / "names.tar", a);
    card_.put(archives_.string(), "/ext/in");
    // The parent of the destination exists beforehand, so "../evil1.txt" would really land in
    // /ext/out if it were not refused.
    card_.sd("mkdir -p /ext/out");

    card_.run([&](Storage* storage, SdCard*) {
        SIM_CHECK(unpack(storage, "/ext/in/names.tar", TarOpenModeRead, "/ext/out/sub"));
    });
    // Nothing was written anywhere but below the destination.
    std::map<std::string, std::string> everything = tree_of(card_.get("/ext"));
    std::map<std::string, std::string> backup = tree_of(card_.get("/bkp"));
    // For a name present on both volumes insert keeps the first content, which does no harm
    // because the loop looks at names alone.
    everything.insert(backup.begin(), backup.end());
    for(auto& [name, content] : everything) {
        EXPECT_EQ(name.find("evil"), std::string::npos) << name << " was written";
        EXPECT_EQ(name.find("abs"), std::string::npos) << name << " was written";
    }
    // An unwanted empty folder would not appear among the files, so folders are collected
    // separately.
    std::set<std::string> dirs;
    tree_of(card_.get("/ext"), &dirs);
    for(auto& d : dirs) EXPECT_EQ(d.find("up"), std::string::npos) << d << " was created";
    // Comparing the complete map also proves that neither link left a file behind.
    EXPECT_EQ(tree_of(card_.get("/ext/out/sub")),
              (std::map<std::string, std::string>{{"ok/file.txt", "fine"}, {"ok/double.txt", "double"},
                                                  {"ok/..hidden", "dots in a name are fine"}}));
    // The warning quotes the name as stored in the archive, not a normalized form.
    for(const char* name : {"../evil1.txt", "ok/../../evil2.txt", "/abs.txt", "/ext/abs2.txt", "..", "../up/"})
        EXPECT_TRUE(card_.logged('W', "TarArch", std::string("skipping entry outside the destination \"") + name + "\""))
            << name << "\n" << card_.log();
    EXPECT_TRUE(card_.logged('W', "TarArch", "not extracting unsupported type \"ok/sym\""));
    EXPECT_TRUE(card_.logged('W', "TarArch", "not extracting unsupported type \"ok/hard\""));
}

namespace {
// Records each name it is asked about and refuses one. The comparison is with the full name, so
// "f512" is refused while "dir/f512" passes. The context must outlive the unpack call.
bool skip_f512(const char* name, bool is_directory, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::string(name) + (is_directory ? " dir" : ""));
    return std::strcmp(name, "f512") != 0;
}

// Names on the card are case-insensitive, so the conversion adds a suffix.
void add_suffix(VelkString* name) {
    velk_string_cat_str(name, ".conv");
}
} // namespace

TEST_F(ToolboxTarArchive, FilterAndNameConverter) {
    std::string a = tar_entry("dir/", "", '5') + tar_entry("dir/f512", "x") + tar_entry("f512", "y") +
                    tar_entry("dir/keep.txt", "k") + kEnd;
    write_text(archives_ / "f.tar", a);
    card_.put(archives_.string(), "/ext/in");
    std::vector<std::string> seen;
    card_.run([&](Storage* storage, SdCard*) {
        TarArchive* t = tar_archive_alloc(storage);
        tar_archive_set_file_callback(t, skip_f512, &seen);
        SIM_CHECK(tar_archive_open(t, "/ext/in/f.tar", TarOpenModeRead));
        SIM_CHECK(tar_archive_unpack_to(t, "/ext/out", add_suffix));
        tar_archive_free(t);
        // Printing the names puts them in the log, where the checks after the run look for them.
        for(auto& s : seen) sim_harness_print("seen %s\n", s.c_str());
    });
    // The refused "f512" is in the list as well, as the filter has to see an entry before it can
    // refuse it. Folder names arrive with their trailing slash.
    for(const char* s : {"seen dir/ dir\n", "seen dir/f512\n", "seen f512\n", "seen dir/keep.txt\n"})
        EXPECT_NE(card_.log().find(s), std::string::npos) << s;
    // Files are converted, directories are not.
    std::set<std::string> dirs;
    std::string got = card_.get("/ext/out");
    // The suffix goes on the end of the file name: "dir/f512" becomes "dir/f512.conv". The refused
    // top-level "f512" leaves no file under either name.
    EXPECT_EQ(tree_of(got, &dirs), (std::map<std::string, std::string>{{"dir/f512.conv", "x"}, {"dir/keep.txt.conv", "k"}}));
    EXPECT_EQ(dirs, (std::set<std::string>{"dir"}));
    EXPECT_TRUE(card_.logged('W', "TarArch", "filter: skipping entry \"f512\""));
}

// An entry that names the archive being read (under any spelling of its name) cannot be opened
// for writing while the archive is open: the extraction fails after its retries instead of waiting
// for a close that never comes, and the archive stays as it was.
TEST_F(ToolboxTarArchive, AnEntryNamingTheArchiveItselfFailsAndLeavesItIntact) {
    // Unpacked into /ext, the second name is /ext/IN/Self.tar, which on a card that ignores case
    // is the open archive /ext/in/self.tar.
    const std::string a = tar_entry("first.txt", "one") + tar_entry("./IN//Self.tar", "overwritten") + kEnd;
    write_text(archives_ / "self.tar", a);
    card_.put(archives_.string(), "/ext/in");
    card_.run([&](Storage* storage, SdCard*) {
        TarArchive* t = tar_archive_alloc(storage);
        SIM_CHECK(tar_archive_open(t, "/ext/in/self.tar", TarOpenModeRead));
        SIM_CHECK(!tar_archive_unpack_to(t, "/ext", nullptr));
        tar_archive_free(t);
    });
    // The count in the message runs down, so 0 belongs to the last attempt. The path shown has
    // lost the "./" and the double slash but keeps its case.
    EXPECT_TRUE(card_.logged('W', "TarArch", "Failed to open '/ext/IN/Self.tar', retries: 0")) << card_.log();
    EXPECT_TRUE(card_.logged('E', "TarArch", "Failed to extract '/ext/IN/Self.tar'")) << card_.log();
    // Entries before the failing one stay on the card; a failed unpack does not roll them back.
    EXPECT_EQ(card_.cat("/ext/first.txt"), "one");
    EXPECT_EQ(card_.cat("/ext/in/self.tar"), a);
}

// Damages one small archive in different ways. The first file lies before the damage and must
// survive in each case, while `two` says what may remain of the second. Sentinel files show that
// nothing else on the card was touched.
TEST_F(ToolboxTarArchive, BrokenArchivesFailCleanly) {
    const std::string two = toolbox_card_pattern(3000, 9);
    const std::string good = tar_entry("one.txt", "first") + tar_entry("two.txt", two) + kEnd;
    std::string bad_sum = good;
    // one.txt takes a header block and a data block, so the second header starts at 1024, and
    // offset 150 in it is a checksum digit. Flipping the lowest bit gives another octal digit, so
    // the field still parses but has the wrong value.
    bad_sum[512 + 512 + 150] ^= 1; // a digit of the second header's checksum
    std::string bad_byte = good;
    // Offset 10 lies in the zero padding behind "two.txt": the name reads the same, and just the
    // checksum can reveal the change.
    bad_byte[512 + 512 + 10] = 'X'; // a byte of the second header's name, checksum unchanged
    // Builds the second entry with a size field of the caller's choice and a matching checksum, so
    // that the size itself has to be the reason for the failure. For instance octal 100000
    // announces 32768 bytes, while 3000 of data and 1024 of end blocks follow.
    auto with_size = [&](const std::string& field, size_t data = 3000) {
        return tar_entry("one.txt", "first") + tar_header("two.txt", 0, '0', "", field) + two.substr(0, data) + kEnd;
    };
    std::string base256(12, '\0');
    // The top bit of the first byte marks a binary, big-endian size. Index 7 has four bytes behind
    // it, so a 1 there counts 256^4.
    base256[0] = char(0x80);
    base256[7] = 0x01; // 2^32 bytes: past what an archive position can reach
    // All bits set is -1 in the binary size form.
    std::string negative(12, '\xff');

    write_text(archives_ / "good.tar", good);
    const std::string gz = read_text(gzip((archives_ / "good.tar").string()));
    const std::string hs = read_text(heatshrink((archives_ / "good.tar").string()));
    // The intact compressed files were needed just for their bytes and stay off the card.
    fs::remove(archives_ / "good.tar.gz");
    fs::remove(archives_ / "good.tar.hs");

    enum Two { None, Whole, Prefix }; // what is left of two.txt
    // The cuts follow from the layout: 1024 + 512 + 1000 keeps the second header and 1000 of its
    // 3000 data bytes, and 1024 + 100 ends inside that header.
    struct Case {
        std::string name, bytes;
        TarOpenMode mode;
        Two two;
        const char* error; // the walk's error, or the entry that failed
    } cases[] = {
        {"no_end_blocks", good.substr(0, good.size() - 1024), TarOpenModeRead, Whole, "could not read"},
        {"cut_in_data", good.substr(0, 1024 + 512 + 1000), TarOpenModeRead, Prefix, "two.txt"},
        {"cut_in_header", good.substr(0, 1024 + 100), TarOpenModeRead, None, "could not read"},
        {"bad_checksum", bad_sum, TarOpenModeRead, None, "bad checksum"},
        {"changed_header", bad_byte, TarOpenModeRead, None, "bad checksum"},
        {"size_not_octal", with_size(std::string("0000000009x\0", 12)), TarOpenModeRead, None, "bad header"},
        {"size_past_4GiB", with_size(base256), TarOpenModeRead, None, "could not read"},
        {"size_negative", with_size(negative), TarOpenModeRead, None, "bad header"},
        {"size_past_the_end", with_size("00000100000\0"), TarOpenModeRead, Prefix, "two.txt"},
        {"gzip_cut", gz.substr(0, gz.size() / 2), TarOpenModeReadAuto, Prefix, "two.txt"},
        {"heatshrink_cut", hs.substr(0, hs.size() / 2), TarOpenModeReadAuto, Prefix, "two.txt"},
    };
    // The compressed cases get the .tar suffix too, so auto mode has to recognize them by content.
    for(auto& c : cases) write_text(archives_ / (c.name + ".tar"), c.bytes);
    card_.put(archives_.string(), "/ext/in");
    // Something that is not the archive's, inside and beside the destinations.
    write_text(card_.dir() + "/keep/b/sentinel.txt", "untouched");
    card_.put(card_.dir() + "/keep", "/ext/keep");
    // This sentinel sits in the folder that holds the case destinations, the one in /ext/keep
    // outside it.
    card_.put(card_.dir() + "/keep/b", "/ext/b");

    card_.run([&](Storage* storage, SdCard*) {
        for(auto& c : cases) {
            sim_harness_print("== %s\n", c.name.c_str());
            SIM_CHECK(!unpack(storage, "/ext/in/" + c.name + ".tar", c.mode, "/ext/b/" + c.name));
        }
    });
    std::string got = card_.get("/ext/b");
    for(auto& c : cases) {
        auto left = tree_of(got + "/" + c.name);
        // operator[] adds an empty string for a missing file, which then fails the comparison.
        EXPECT_EQ(left["one.txt"], "first") << c.name;
        if(c.two == None) {
            // count does not insert the name, unlike operator[], so the size check below stays
            // meaningful.
            EXPECT_EQ(left.count("two.txt"), 0u) << c.name;
        }
        if(c.two == Whole) {
            EXPECT_EQ(left["two.txt"], two) << c.name;
        }
        if(c.two == Prefix) {
            // The partial copy: a prefix of the data, never more.
            EXPECT_LT(left["two.txt"].size(), two.size()) << c.name;
            // A missing file reads as empty here and passes as a prefix of length 0.
            EXPECT_EQ(left["two.txt"], two.substr(0, left["two.txt"].size())) << c.name;
        }
        // Nothing besides the two archive members may lie in the destination.
        EXPECT_LE(left.size(), 2u) << c.name;
        std::string log = log_section(card_.log(), c.name);
        EXPECT_NE(log.find("[E][TarArch] \033[0mUnpack failed: "), std::string::npos) << c.name << log;
        // The error is a char pointer, so it is made a string first; comparing the pointers would
        // compare addresses. "two.txt" stands for a failed entry, other texts for an error of the
        // walk through the headers.
        if(std::string(c.error) == "two.txt") {
            EXPECT_NE(log.find(ToolboxCard::line('E', "TarArch", "Failed to extract '/ext/b/" + c.name + "/two.txt'")),
                      std::string::npos) << c.name << log;
        } else {
            EXPECT_NE(log.find(ToolboxCard::line('E', "TarArch", std::string("Unpack failed: ") + c.error)), std::string::npos)
                << c.name << log;
        }
    }
    EXPECT_EQ(read_text(got + "/sentinel.txt"), "untouched");
    EXPECT_EQ(tree_of(card_.get("/ext/keep")), (std::map<std::string, std::string>{{"b/sentinel.txt", "untouched"}}));
    std::set<std::string> top;
    // The destinations lie below b, so the top level must hold exactly what was put there before
    // the run.
    for(auto& e : fs::directory_iterator(card_.get("/ext"))) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"in", "keep", "b"}));
    std::string out;
    EXPECT_EQ(card_.sd("check", &out), 0) << out;
}

// Three obstacles in one run: one that goes away in time, one that stays, and a parent path that
// cannot be made. The log shows how many attempts were made and how far apart they were.
TEST_F(ToolboxTarArchive, OpenRetriesAndCardFaults) {
    const std::string data = toolbox_card_pattern(30000, 12);
    write_text(archives_ / "r.tar", tar_entry("file.txt", data) + kEnd);
    // With /ext/p as destination the entry needs the folder /ext/p/f, but a file of that name is
    // put there below.
    write_text(archives_ / "deep.tar", tar_entry("f/sub/file.txt", "x") + kEnd);
    card_.put(archives_.string(), "/ext/in");
    write_text(card_.dir() + "/f", "a file where a folder is needed");
    card_.sd("mkdir -p /ext/p");
    card_.put(card_.dir() + "/f", "/ext/p/f");

    card_.run([&](Storage* storage, SdCard*) {
        // The target is a folder for 60 ms: the opens fail until a thread removes it. The remove
        // may meet the moment a failed open still holds the name (it is closed right after).
        sim_harness_print("== busy\n");
        // Makes a folder with the name of the file to be extracted, which blocks opening it for
        // writing.
        SIM_CHECK(storage_simply_mkpath(storage, "/ext/busy/file.txt"));
        StorageSimThread remover = storage_sim_spawn("Remover", "rm", [storage] {
            velk_delay_ms(60);
            FS_Error e;
            while((e = storage_common_remove(storage, "/ext/busy/file.txt")) == FSE_ALREADY_OPEN) velk_delay_ms(1);
            SIM_CHECK_EQ(e, FSE_OK);
        });
        SIM_CHECK(unpack(storage, "/ext/in/r.tar", TarOpenModeRead, "/ext/busy"));
        // Joining before the scenario goes on makes sure that the remover is done with the storage
        // and with its own check.
        storage_sim_join(remover);
        SIM_CHECK_EQ(toolbox_card_read(storage, "/ext/busy/file.txt"), data);

        // A folder that stays: ten attempts, then the extraction fails.
        sim_harness_print("== folder\n");
        SIM_CHECK(storage_simply_mkpath(storage, "/ext/folder/file.txt"));
        SIM_CHECK(!unpack(storage, "/ext/in/r.tar", TarOpenModeRead, "/ext/folder"));

        // The parent path cannot be made (a file is in its way): retried at once, then failed.
        sim_harness_print("== parent\n");
        SIM_CHECK(!unpack(storage, "/ext/in/deep.tar", TarOpenModeRead, "/ext/p"));
        SIM_CHECK_EQ(toolbox_card_read(storage, "/ext/p/f"), "a file where a folder is needed");
    });
    std::string busy = log_section(card_.log(), "busy");
    std::vector<uint64_t> fails = ToolboxCard::ticks_of(busy, "Failed to open '/ext/busy/file.txt', retries: ");
    // At least two failures show that a retry took place; fewer than ten show that success came
    // before the attempts ran out. ASSERT stops here because the loop compares neighbours.
    ASSERT_GE(fails.size(), 2u) << busy;
    EXPECT_LT(fails.size(), 10u) << busy;
    // The gap between the log ticks proves that the code waits between opens and does not use up
    // its attempts at once.
    for(size_t i = 1; i < fails.size(); i++) EXPECT_GE(fails[i] - fails[i - 1], 25u) << busy;
    // The first failure reports 9 retries left, which with the count down to 0 makes ten attempts.
    EXPECT_NE(busy.find(ToolboxCard::line('W', "TarArch", "Failed to open '/ext/busy/file.txt', retries: 9")), std::string::npos);

    std::string folder = log_section(card_.log(), "folder");
    EXPECT_EQ(ToolboxCard::ticks_of(folder, "Failed to open '/ext/folder/file.txt', retries: ").size(), 10u) << folder;
    EXPECT_NE(folder.find(ToolboxCard::line('W', "TarArch", "Failed to open '/ext/folder/file.txt', retries: 0")), std::string::npos);
    EXPECT_NE(folder.find(ToolboxCard::line('E', "TarArch", "Failed to extract '/ext/folder/file.txt'")), std::string::npos);

    std::string parent = log_section(card_.log(), "parent");
    std::vector<uint64_t> pt = ToolboxCard::ticks_of(parent, "Failed to create parent path '/ext/p/f/sub/file.txt', retries: ");
    ASSERT_EQ(pt.size(), 10u) << parent;
    // Unlike failed opens, failed parent paths are retried without a pause, so the ticks lie close
    // together.
    for(size_t i = 1; i < pt.size(); i++) EXPECT_LT(pt[i] - pt[i - 1], 25u) << "no waits between these attempts\n" << parent;
    // Without a parent folder the code must not get as far as opening the file.
    EXPECT_EQ(parent.find("Failed to open"), std::string::npos) << parent;
}

// Places a read fault on the card block that holds the middle of a file's data and checks that the
// unpack stops there.
TEST_F(ToolboxTarArchive, ReadErrorInTheMiddleOfTheArchive) {
    const std::string data = toolbox_card_pattern(30000, 13);
    write_text(archives_ / "r.tar", tar_entry("file.txt", data) + tar_entry("after.txt", "after") + kEnd);
    card_.put(archives_.string(), "/ext/in");
    // The card block that holds bytes 20000.. of the file's data.
    const int64_t block = card_.block_of(data.substr(20000, 64));
    // Without a hit block_of returns -1, which the cast below would turn into a huge block number,
    // so the test stops here.
    ASSERT_GE(block, 0);
    card_.run([&](Storage* storage, SdCard* card) {
        sd_card_set_fault(card, SdCardFaultRead, uint64_t(block), 1);
        SIM_CHECK(!unpack(storage, "/ext/in/r.tar", TarOpenModeRead, "/ext/out"));
    });
    auto left = tree_of(card_.get("/ext/out"));
    // The walk ends at the failed entry, so the one behind it is not unpacked.
    EXPECT_EQ(left.count("after.txt"), 0u);
    // The faulty block holds byte 20000, so no more than the bytes before it can have arrived;
    // those that did must be right.
    EXPECT_LE(left["file.txt"].size(), 20000u);
    EXPECT_EQ(left["file.txt"], data.substr(0, left["file.txt"].size()));
    EXPECT_TRUE(card_.logged('E', "TarArch", "Failed to extract '/ext/out/file.txt'")) << card_.log();
}

namespace {
// Makes the card refuse writes from the entry "last.txt" on.
bool refuse_writes_from_last(const char* name, bool, void* context) {
    // The filter is called for an entry before its data is written, which makes it a handy place
    // to start the fault exactly between two files. It returns true throughout, so nothing is
    // skipped.
    if(std::strcmp(name, "last.txt") == 0) sd_card_set_fault(static_cast<SdCard*>(context), SdCardFaultWrite);
    return true;
}
} // namespace

// The last file's few bytes stay in the file system's buffer until its close, which the card
// refuses: the extraction must not pass for a success.
TEST_F(ToolboxTarArchive, AFailedCloseFailsTheExtraction) {
    write_text(archives_ / "c.tar", tar_entry("first.txt", "one") + tar_entry("last.txt", "hello") + kEnd);
    card_.put(archives_.string(), "/ext/in");
    // An empty file is already there: opening it again needs no write on the card.
    write_text(card_.dir() + "/out/last.txt", "");
    card_.put(card_.dir() + "/out", "/ext/out");
    card_.run([&](Storage* storage, SdCard* sd) {
        TarArchive* t = tar_archive_alloc(storage);
        // The card itself is the callback's context, as the fault is set on it.
        tar_archive_set_file_callback(t, refuse_writes_from_last, sd);
        SIM_CHECK(tar_archive_open(t, "/ext/in/c.tar", TarOpenModeRead));
        SIM_CHECK(!tar_archive_unpack_to(t, "/ext/out", nullptr));
        tar_archive_free(t);
    });
    EXPECT_TRUE(card_.logged('E', "TarArch", "Failed to extract '/ext/out/last.txt'")) << card_.log();
    // The first file was finished before the fault began and must be complete.
    EXPECT_EQ(card_.cat("/ext/out/first.txt"), "one");
    // The "hello" never reached the card, so the file keeps the empty state it had before the run.
    EXPECT_EQ(card_.cat("/ext/out/last.txt"), "");
}

// Uses its own card instead of the fixture, because the source tree is not needed.
TEST(ToolboxTarArchiveFullCard, ShortWriteFailsTheExtraction) {
    // A card filled from the host up to a few MiB; the archive is small (gzip) but holds more.
    ToolboxCard card;
    write_text(card.dir() + "/filler.bin", std::string(60u << 20, 'f'));
    card.put(card.dir() + "/filler.bin", "/ext/filler.bin");
    fs::remove(card.dir() + "/filler.bin");
    // 8 MiB of one repeated letter shrinks to a small gzip file, so the archive fits where its
    // content does not.
    const std::string big(8u << 20, 'z');
    const std::string src = card.dir() + "/big";
    write_text(src + "/small.txt", "fits");
    write_text(src + "/huge.bin", big);
    std::string out;
    // The member order matters: small.txt comes first and is complete before huge.bin runs out of
    // space. Without the archive the rest has no meaning, hence ASSERT.
    ASSERT_EQ(shell("tar --format=ustar -cf '" + card.dir() + "/full.tar' -C '" + src + "' small.txt huge.bin && gzip -9 '" +
                    card.dir() + "/full.tar'", &out), 0) << out;
    card.put(card.dir() + "/full.tar.gz", "/ext/full.tar.gz");
    card.run([&](Storage* storage, SdCard*) {
        FileInfo info = {};
        SIM_CHECK(!unpack(storage, "/ext/full.tar.gz", TarOpenModeReadGzip, "/ext/out"));
        SIM_CHECK_EQ(storage_common_stat(storage, "/ext/out/huge.bin", &info), FSE_OK);
        // The partial file stays on the card, shorter than the 8388608 bytes it should have.
        SIM_CHECK_LT(info.size, big.size());
    });
    EXPECT_TRUE(card.logged('E', "TarArch", "Failed to extract '/ext/out/huge.bin'")) << card.log();
    EXPECT_EQ(card.cat("/ext/out/small.txt"), "fits");
    // Running out of space must leave the file system consistent as well.
    EXPECT_EQ(card.sd("check", &out), 0) << out;
}
