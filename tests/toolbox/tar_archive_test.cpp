// Tar extraction onto the storage (a host fake of the storage API): plain, gzip and heatshrink
// archives made by GNU tar, Python's tarfile and the LZSS encoder; unsafe names; faults.
#include <applications/services/storage/storage.h>
#include <lib/lzss/lzss_encoder.h>
#include <lib/toolbox/tar/tar_archive.h>

#include "tests/toolbox/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Regular files below `dir`, relative names to contents; folders in `dirs`.
std::map<std::string, std::string> tree_of(const fs::path& dir, std::set<std::string>* dirs = nullptr) {
    std::map<std::string, std::string> files;
    if(!fs::exists(dir)) return files;
    for(auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        if(e.is_symlink()) files[rel] = "<symlink>";
        else if(e.is_regular_file()) files[rel] = read_text(e.path());
        else if(e.is_directory() && dirs) dirs->insert(rel);
    }
    return files;
}

class ToolboxTarArchive : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("toolbox_tar_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "ext");
        fs::create_directories(root_ / "bkp");
        fake_storage = FakeStorageState{};
        fake_storage.root = root_.string();
        src_ = root_ / "src";
        std::mt19937 rng(9);
        auto random_text = [&](size_t n) {
            std::string s(n, '\0');
            for(auto& c : s) c = char(rng());
            return s;
        };
        files_ = {{"empty.txt", ""},
                  {"f511", random_text(511)},
                  {"f512", random_text(512)},
                  {"f16384", random_text(16384)},
                  {"f16385", random_text(16385)},
                  {"listed/inner.txt", "inside\n"},
                  {"deep/a/b/c/file.bin", random_text(3000)},
                  {std::string(60, 'p') + "/" + std::string(60, 'q') + "/prefix_name.txt", "prefix\n"}};
        for(auto& [n, c] : files_) write_text(src_ / n, c);
        fs::create_symlink("f511", src_ / "link");
        host_core_log_take();
    }
    void TearDown() override {
        EXPECT_EQ(fake_storage.open_handles, 0) << "a file was left open";
        fs::remove_all(root_);
    }

    std::string members() const {
        std::string m;
        for(auto& [n, c] : files_)
            if(n.rfind("listed/", 0) != 0) m += " '" + n + "'";
        return m + " listed link";
    }

    fs::path gnu_tar(const std::string& format) {
        fs::path out = root_ / "ext" / ("a_" + format + ".tar");
        EXPECT_EQ(run("tar --format=" + format + " -cf '" + out.string() + "' -C '" + src_.string() + "'" + members()), 0);
        return out;
    }

    bool unpack(const char* archive, TarOpenMode mode, const char* to = "/ext/out") {
        TarArchive* a = tar_archive_alloc(fake_storage_get());
        bool ok = tar_archive_open(a, archive, mode) && tar_archive_unpack_to(a, to, nullptr);
        tar_archive_free(a);
        return ok;
    }

    void expect_source_tree(const std::string& what) {
        std::set<std::string> dirs;
        auto got = tree_of(root_ / "ext" / "out", &dirs);
        EXPECT_EQ(got.size(), files_.size()) << what;
        for(auto& [n, c] : files_) {
            auto it = got.find(n);
            if(it == got.end()) ADD_FAILURE() << what << ": missing " << n;
            else EXPECT_TRUE(it->second == c) << what << ": content of " << n;
        }
        EXPECT_EQ(got.count("link"), 0u) << what << ": links are never created";
        EXPECT_TRUE(dirs.count("listed")) << what;
        EXPECT_TRUE(dirs.count("deep/a/b/c")) << what << ": missing parents are created";
    }

    fs::path root_, src_;
    std::map<std::string, std::string> files_;
};

} // namespace

TEST_F(ToolboxTarArchive, PlainArchivesInEveryFormat) {
    for(const char* format : {"ustar", "gnu", "pax"}) {
        fs::path a = gnu_tar(format);
        std::string name = "/ext/" + a.filename().string();
        ASSERT_TRUE(unpack(name.c_str(), TarOpenModeRead)) << format << "\n" << host_core_log_take();
        expect_source_tree(std::string("GNU tar ") + format);
        std::string log = host_core_log_take();
        EXPECT_NE(log.find("[I][TarArch] Restoring '/ext/out'"), std::string::npos) << log;
        EXPECT_NE(log.find("[W][TarArch] not extracting unsupported type \"link\""), std::string::npos) << log;
        EXPECT_NE(log.find("[D][TarArch] Extracting 16385 bytes to 'f16385'"), std::string::npos) << log;
        fs::remove_all(root_ / "ext" / "out");
    }
    // Python's tarfile in its default (pax) format, into a folder given with a trailing slash.
    fs::path py = root_ / "make.py";
    std::ofstream(py) << "import tarfile, os\nos.chdir('" << src_.string() << "')\n"
                      << "with tarfile.open('" << (root_ / "ext" / "py.tar").string() << "', 'w') as t:\n"
                      << "    for m in os.listdir('.'):\n        t.add(m)\n";
    ASSERT_EQ(run("python3 '" + py.string() + "'"), 0);
    ASSERT_TRUE(unpack("/ext/py.tar", TarOpenModeRead, "/ext/out/"));
    expect_source_tree("tarfile");
}

TEST_F(ToolboxTarArchive, AutoModeRecognisesEveryWrapper) {
    fs::path plain = gnu_tar("ustar");
    std::string tar_bytes = read_text(plain);
    // gzip made by gzip(1), heatshrink by the package builder's encoder.
    ASSERT_EQ(run("gzip -k -9 '" + plain.string() + "'"), 0);
    std::vector<uint8_t> hs = lzss_encode_hsds(reinterpret_cast<const uint8_t*>(tar_bytes.data()), tar_bytes.size(), 11, 4);
    write_text(root_ / "ext" / "a.tar.hs", std::string(hs.begin(), hs.end()));
    gnu_tar("gnu");

    struct Case {
        const char* path;
        TarOpenMode explicit_mode;
        const char* detected;
    } cases[] = {
        {"/ext/a_ustar.tar", TarOpenModeRead, "[D][TarArch] Tarball detected"},
        {"/ext/a_ustar.tar.gz", TarOpenModeReadGzip, "[D][TarArch] Gzip detected"},
        {"/ext/a.tar.hs", TarOpenModeReadHeatshrink, "[D][TarArch] Heatshrink detected"},
        {"/ext/a_gnu.tar", TarOpenModeRead, "[W][TarArch] File format cannot be recognized, assuming TAR"},
    };
    for(const auto& c : cases) {
        for(TarOpenMode mode : {c.explicit_mode, TarOpenModeReadAuto}) {
            host_core_log_take();
            ASSERT_TRUE(unpack(c.path, mode)) << c.path << " mode " << char(mode) << "\n" << host_core_log_take();
            expect_source_tree(std::string(c.path) + " mode " + char(mode));
            std::string log = host_core_log_take();
            if(mode == TarOpenModeReadAuto) {
                EXPECT_NE(log.find(c.detected), std::string::npos) << c.path << "\n" << log;
            }
            fs::remove_all(root_ / "ext" / "out");
        }
    }
}

TEST_F(ToolboxTarArchive, ProgressAndOpenFailures) {
    fs::path plain = gnu_tar("ustar");
    TarArchive* a = tar_archive_alloc(fake_storage_get());
    int32_t done = -1, total = -1;
    EXPECT_FALSE(tar_archive_get_read_progress(a, &done, &total)) << "not open";
    ASSERT_TRUE(tar_archive_open(a, "/ext/a_ustar.tar", TarOpenModeRead));
    ASSERT_TRUE(tar_archive_get_read_progress(a, &done, nullptr));
    EXPECT_EQ(done, 0);
    ASSERT_TRUE(tar_archive_unpack_to(a, "/ext/out", nullptr));
    ASSERT_TRUE(tar_archive_get_read_progress(a, &done, &total));
    EXPECT_EQ(total, int32_t(fs::file_size(plain)));
    EXPECT_GT(done, 0);
    EXPECT_LE(done, total);
    tar_archive_free(a);

    // Heatshrink mode on a file without the magic; a header with parameters the decoder refuses;
    // a missing file; an unknown mode. None may leave a file open.
    write_text(root_ / "ext" / "bad_window.hs", std::string("HSDS\x01\x14\x04", 7) + "rest");
    write_text(root_ / "ext" / "bad_lookahead.hs", std::string("HSDS\x01\x08\x08", 7) + "rest");
    write_text(root_ / "ext" / "short.hs", "HSD");
    struct Case {
        const char* path;
        TarOpenMode mode;
    } cases[] = {{"/ext/a_ustar.tar", TarOpenModeReadHeatshrink}, {"/ext/bad_window.hs", TarOpenModeReadHeatshrink},
                 {"/ext/bad_lookahead.hs", TarOpenModeReadAuto}, {"/ext/short.hs", TarOpenModeReadHeatshrink},
                 {"/ext/missing.tar", TarOpenModeRead}, {"/ext/missing.tar", TarOpenModeReadAuto},
                 {"/ext/a_ustar.tar", TarOpenMode('x')}};
    for(const auto& c : cases) {
        TarArchive* b = tar_archive_alloc(fake_storage_get());
        EXPECT_FALSE(tar_archive_open(b, c.path, c.mode)) << c.path << " " << char(c.mode);
        EXPECT_EQ(fake_storage.open_handles, 0) << c.path;
        EXPECT_FALSE(tar_archive_unpack_to(b, "/ext/out", nullptr));
        tar_archive_free(b);
    }
    EXPECT_NE(host_core_log_take().find("[E][TarArch] Cannot open file: /ext/missing.tar"), std::string::npos);

    // Opened for writing: no read progress.
    TarArchive* w = tar_archive_alloc(fake_storage_get());
    ASSERT_TRUE(tar_archive_open(w, "/ext/new.tar", TarOpenModeWrite));
    EXPECT_FALSE(tar_archive_get_read_progress(w, &done, &total));
    tar_archive_free(w);
    EXPECT_TRUE(fs::exists(root_ / "ext" / "new.tar"));
}

namespace {

// One ustar header block with a valid checksum.
std::string tar_header(const std::string& name, size_t size, char type, const std::string& link = "") {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    std::snprintf(&h[124], 12, "%011zo", size);
    std::snprintf(&h[136], 12, "%011o", 0);
    h[156] = type;
    std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(&h[257], "ustar\0" "00", 8);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for(unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    return h;
}

std::string tar_entry(const std::string& name, const std::string& data, char type = '0') {
    std::string e = tar_header(name, data.size(), type) + data;
    e.resize((e.size() + 511) / 512 * 512, '\0');
    return e;
}

} // namespace

TEST_F(ToolboxTarArchive, EntriesOutsideTheDestinationAreSkipped) {
    std::string a = tar_entry("../evil1.txt", "x") + tar_entry("ok/../../evil2.txt", "x") +
                    tar_entry("/abs.txt", "x") + tar_entry("..", "", '5') + tar_entry("../up/", "", '5') +
                    tar_entry("./ok/./file.txt", "fine") + tar_entry("ok//double.txt", "double") +
                    tar_entry("ok/..hidden", "dots in a name are fine") + tar_entry("/", "", '5') +
                    tar_entry("./", "", '5') + tar_header("ok/sym", 0, '2', "../../evil3.txt") +
                    tar_header("ok/hard", 0, '1', "/abs.txt") + std::string(1024, '\0');
    write_text(root_ / "ext" / "names.tar", a);
    fs::create_directories(root_ / "ext" / "out");
    ASSERT_TRUE(unpack("/ext/names.tar", TarOpenModeRead, "/ext/out/sub")) << host_core_log_take();

    std::map<std::string, std::string> everything = tree_of(root_);
    for(auto& [name, content] : everything) {
        EXPECT_EQ(name.find("evil"), std::string::npos) << name << " was written";
        EXPECT_EQ(name.find("abs.txt"), std::string::npos) << name << " was written";
        EXPECT_EQ(name.find("up"), std::string::npos) << name << " was created";
    }
    EXPECT_EQ(tree_of(root_ / "ext" / "out" / "sub"),
              (std::map<std::string, std::string>{{"ok/file.txt", "fine"}, {"ok/double.txt", "double"},
                                                  {"ok/..hidden", "dots in a name are fine"}}));
    std::string log = host_core_log_take();
    for(const char* name : {"../evil1.txt", "ok/../../evil2.txt", "/abs.txt", "..", "../up/"})
        EXPECT_NE(log.find(std::string("[W][TarArch] skipping entry outside the destination \"") + name + "\""),
                  std::string::npos)
            << name << "\n" << log;
    EXPECT_NE(log.find("not extracting unsupported type \"ok/sym\""), std::string::npos);
    EXPECT_NE(log.find("not extracting unsupported type \"ok/hard\""), std::string::npos);
}

namespace {
bool skip_f512(const char* name, bool is_directory, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::string(name) + (is_directory ? " dir" : ""));
    return std::strcmp(name, "f512") != 0;
}

void upper_case(VelkString* name) {
    std::string s = velk_string_get_cstr(name);
    for(auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    velk_string_set_str(name, s.c_str());
}
} // namespace

TEST_F(ToolboxTarArchive, FilterAndNameConverter) {
    std::string a = tar_entry("dir/", "", '5') + tar_entry("dir/f512", "x") + tar_entry("f512", "y") +
                    tar_entry("dir/keep.txt", "k") + std::string(1024, '\0');
    write_text(root_ / "ext" / "f.tar", a);
    TarArchive* t = tar_archive_alloc(fake_storage_get());
    std::vector<std::string> seen;
    tar_archive_set_file_callback(t, skip_f512, &seen);
    ASSERT_TRUE(tar_archive_open(t, "/ext/f.tar", TarOpenModeRead));
    ASSERT_TRUE(tar_archive_unpack_to(t, "/ext/out", upper_case));
    tar_archive_free(t);
    EXPECT_EQ(seen, (std::vector<std::string>{"dir/ dir", "dir/f512", "f512", "dir/keep.txt"}));
    // Files are converted, directories are not.
    EXPECT_EQ(tree_of(root_ / "ext" / "out"),
              (std::map<std::string, std::string>{{"DIR/F512", "x"}, {"DIR/KEEP.TXT", "k"}}));
    EXPECT_TRUE(fs::is_directory(root_ / "ext" / "out" / "dir"));
    EXPECT_NE(host_core_log_take().find("[W][TarArch] filter: skipping entry \"f512\""), std::string::npos);
}

TEST_F(ToolboxTarArchive, CutShortArchiveKeepsWhatWasExtracted) {
    std::string a = tar_entry("one.txt", "first") + tar_entry("two.txt", std::string(3000, 't')) + std::string(1024, '\0');
    struct Case {
        size_t cut;
        std::map<std::string, std::string> left;
    } cases[] = {
        {a.size() - 1024, {{"one.txt", "first"}, {"two.txt", std::string(3000, 't')}}}, // no end blocks
        {1024 + 512 + 1000, {{"one.txt", "first"}, {"two.txt", ""}}}, // inside the data: left partly written
        {1024 + 100, {{"one.txt", "first"}}}, // inside the second header
    };
    for(const auto& c : cases) {
        write_text(root_ / "ext" / "cut.tar", a.substr(0, c.cut));
        EXPECT_FALSE(unpack("/ext/cut.tar", TarOpenModeRead)) << c.cut;
        auto left = tree_of(root_ / "ext" / "out");
        ASSERT_EQ(left.size(), c.left.size()) << c.cut;
        for(auto& [name, content] : c.left) {
            ASSERT_TRUE(left.count(name)) << c.cut << " " << name;
            if(!content.empty()) {
                EXPECT_EQ(left[name], content) << c.cut << " " << name;
            } else {
                // A partial copy: a prefix of the data, never more.
                EXPECT_LT(left[name].size(), 3000u) << c.cut;
                EXPECT_EQ(left[name], std::string(left[name].size(), 't')) << c.cut;
            }
        }
        fs::remove_all(root_ / "ext" / "out");
    }
}

TEST_F(ToolboxTarArchive, OpenRetriesShortWritesAndReadErrors) {
    std::string a = tar_entry("file.txt", std::string(30000, 'r')) + std::string(1024, '\0');
    write_text(root_ / "ext" / "r.tar", a);

    // Three failed opens: the fourth attempt succeeds after three waits of 25 ms.
    fake_storage.fail_open_write = 3;
    uint32_t delays = toolbox_test_delay_total_ms();
    ASSERT_TRUE(unpack("/ext/r.tar", TarOpenModeRead));
    EXPECT_EQ(toolbox_test_delay_total_ms() - delays, 75u);
    EXPECT_EQ(read_text(root_ / "ext" / "out" / "file.txt"), std::string(30000, 'r'));
    std::string log = host_core_log_take();
    EXPECT_NE(log.find("[W][TarArch] Failed to open '/ext/out/file.txt', retries: 9"), std::string::npos) << log;
    EXPECT_NE(log.find("[W][TarArch] Failed to open '/ext/out/file.txt', retries: 7"), std::string::npos) << log;

    // Parent folder creation failing twice is retried at once.
    fake_storage.fail_mkpath = 2;
    delays = toolbox_test_delay_total_ms();
    ASSERT_TRUE(unpack("/ext/r.tar", TarOpenModeRead));
    EXPECT_EQ(toolbox_test_delay_total_ms(), delays);
    EXPECT_NE(host_core_log_take().find("[W][TarArch] Failed to create parent path '/ext/out/file.txt', retries: 8"),
              std::string::npos);

    // Ten failed attempts fail the extraction.
    fake_storage.fail_open_write = 10;
    EXPECT_FALSE(unpack("/ext/r.tar", TarOpenModeRead));
    fake_storage.fail_open_write = 0;

    // A card that fills up during the last write: a short write must not pass for success.
    fake_storage.write_limit = 20000;
    EXPECT_FALSE(unpack("/ext/r.tar", TarOpenModeRead));
    fake_storage.write_limit = -1;

    // A read error in the middle of the archive.
    fake_storage.read_fail_after = 20000;
    EXPECT_FALSE(unpack("/ext/r.tar", TarOpenModeRead));
}
