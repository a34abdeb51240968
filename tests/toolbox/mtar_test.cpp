// Tar walk over archives that GNU tar and Python's tarfile make at test time, and over damaged
// archives.
#include <lib/mtar/mtar.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// An archive held in memory. closes and seeks record what the reader did, so tests can check its
// calls as well as its results.
struct MemStream {
    std::vector<uint8_t> data;
    size_t pos = 0;
    int closes = 0;
    std::vector<uint32_t> seeks;
};

// Delivers the full size or fails; there are no short reads. Testing pos first keeps the
// subtraction from wrapping, and comparing with the remainder avoids an overflowing pos + size. A
// failed read leaves pos at the end.
int mem_read(void* stream, void* data, unsigned size) {
    auto* s = static_cast<MemStream*>(stream);
    if(s->pos > s->data.size() || size > s->data.size() - s->pos) {
        s->pos = s->data.size();
        return MtarErrorReadFail;
    }
    std::memcpy(data, s->data.data() + s->pos, size);
    s->pos += size;
    return int(size);
}

int mem_write(void*, const void*, unsigned) {
    return MtarErrorWriteFail;
}

// The position is logged before it is checked, so refused seeks can be examined too. Seeking to
// exactly the end is allowed; a read that follows then fails, which is how a missing end marker
// shows up.
int mem_seek(void* stream, uint32_t position) {
    auto* s = static_cast<MemStream*>(stream);
    s->seeks.push_back(position);
    if(position > s->data.size()) return MtarErrorSeekFail;
    s->pos = position;
    return 0;
}

int mem_close(void* stream) {
    static_cast<MemStream*>(stream)->closes++;
    return 0;
}

const MtarOps kMemOps = {mem_read, mem_write, mem_seek, mem_close};

struct Entry {
    char type;
    std::string content;
    std::string linkname;
};

struct Walk {
    std::map<std::string, Entry> entries;
    std::vector<std::string> order;
    int result = 0;
    unsigned chunk = 0; // read size; 0 reads nothing
    std::mt19937 rng{5};
};

// Callback for mtar_foreach: a non-zero return ends the walk and becomes its result. The entry is
// recorded last, after its data was read, so an entry with cut content does not appear in entries.
int collect(Mtar* tar, const MtarHeader* h, void* context) {
    auto* w = static_cast<Walk*>(context);
    Entry e{h->type, {}, h->linkname};
    if(w->chunk) {
        std::vector<char> buf(w->chunk);
        while(!mtar_eof_data(tar)) {
            unsigned want = 1 + unsigned(w->rng() % w->chunk);
            int n = mtar_read_data(tar, buf.data(), want);
            // A read of zero bytes before the end of the data would loop forever, so it is turned
            // into an error, -100.
            if(n <= 0) return n < 0 ? n : -100;
            e.content.append(buf.data(), size_t(n));
        }
        EXPECT_EQ(e.content.size(), h->size) << h->name;
    }
    std::string name = h->name;
    w->order.push_back(name);
    w->entries[name] = e;
    return 0;
}

// Walks a copy of the archive and expects the stream to be closed exactly once, also after a
// failed walk. With chunk 0 the data is left unread and the walk has to step over it itself.
Walk walk(const std::vector<uint8_t>& archive, unsigned chunk = 4096) {
    MemStream s{archive, 0, 0, {}};
    Mtar tar;
    mtar_init(&tar, 'r', &kMemOps, &s);
    Walk w;
    w.chunk = chunk;
    w.result = mtar_foreach(&tar, collect, &w);
    EXPECT_EQ(mtar_close(&tar), 0);
    EXPECT_EQ(s.closes, 1);
    return w;
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A tree with the sizes around block boundaries, an empty file, a listed folder, a deep file
// whose parents are not listed, a name that needs the ustar prefix, a name too long for ustar,
// and a symbolic link.
class ToolboxMtarArchives : public ::testing::Test {
protected:
    // Runs once for the whole suite, and the tests share the tree. Archives and the Python script
    // are written beside src, not into it. The process id in the folder name keeps parallel runs
    // apart.
    static void SetUpTestSuite() {
        root_ = fs::temp_directory_path() / ("toolbox_mtar_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        src_ = root_ / "src";
        std::mt19937 rng(3);
        auto random_text = [&](size_t n) {
            std::string s(n, '\0');
            for(auto& c : s) c = char(rng());
            return s;
        };
        files_["empty.txt"] = "";
        // 511 bytes leave one byte of padding and 512 none; 16384 is exactly 32 blocks and 16385
        // spills one byte into a 33rd.
        for(size_t n : {511, 512, 16384, 16385}) files_["f" + std::to_string(n)] = random_text(n);
        files_["listed/inner.txt"] = "inside a listed folder\n";
        files_["deep/a/b/c/d/e/file.bin"] = random_text(1000);
        // 150 characters: too long for the 100-byte name field, but ustar can split it at a slash
        // into prefix and name.
        prefix_name_ = std::string(60, 'p') + "/" + std::string(60, 'q') + "/file_with_a_longish_name.txt";
        files_[prefix_name_] = random_text(700);
        // 296 characters exceed what ustar can hold, 155 for the prefix, a slash and 100 for the
        // name, so this path needs a GNU long-name record or a pax path record.
        long_name_ = std::string(100, 'x') + "/" + std::string(100, 'y') + "/" + std::string(90, 'z') + ".dat";
        files_[long_name_] = random_text(1500);
        for(auto& [name, content] : files_) write_file(src_ / name, content);
        fs::create_symlink("f511", src_ / "link");
        // 160 characters, beyond the 100-byte link field. The target does not exist, which does no
        // harm because tar stores the link and not what it points to.
        long_target_ = "../" + std::string(150, 't') + "/target";
        fs::create_symlink(long_target_, src_ / "longlink");
        ASSERT_EQ(run("tar --version"), 0) << "GNU tar is needed";
        ASSERT_EQ(run("python3 -c 'import tarfile'"), 0) << "python3 is needed";
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    // Members named one by one, so the deep file's parents are not in the archive.
    static std::vector<std::string> members(bool with_long) {
        // Naming the folder listed makes both tools descend into it, so listed/inner.txt is
        // archived without being named here.
        std::vector<std::string> m = {"empty.txt", "f511", "f512", "f16384", "f16385", "listed",
                                      "deep/a/b/c/d/e/file.bin", prefix_name_, "link"};
        if(with_long) {
            m.push_back(long_name_);
            m.push_back("longlink");
        }
        return m;
    }

    static std::vector<uint8_t> gnu_tar(const std::string& format, bool with_long) {
        fs::path out = root_ / ("gnu_" + format + ".tar");
        std::string cmd = "tar --format=" + format + " -cf '" + out.string() + "' -C '" + src_.string() + "'";
        for(auto& m : members(with_long)) cmd += " '" + m + "'";
        EXPECT_EQ(run(cmd), 0) << cmd;
        return read_file(out);
    }

    static std::vector<uint8_t> python_tar(const std::string& format, bool with_long) {
        fs::path out = root_ / ("py_" + format + ".tar");
        std::string list;
        for(auto& m : members(with_long)) list += "'" + m + "',";
        std::string script = "import tarfile, os\nos.chdir('" + src_.string() + "')\n" +
                             "with tarfile.open('" + out.string() + "', 'w', format=tarfile." + format + ") as t:\n" +
                             "    for m in [" + list + "]:\n        t.add(m)\n";
        fs::path py = root_ / "make.py";
        std::ofstream(py) << script;
        EXPECT_EQ(run("python3 '" + py.string() + "'"), 0) << script;
        return read_file(out);
    }

    // Each expected file must be there with its content, and equal counts rule out extras. Helper
    // records such as pax headers or GNU long names must not surface as entries; they would end in
    // the unexpected-type branch.
    static void expect_tree(const Walk& w, bool with_long, const std::string& what) {
        EXPECT_EQ(w.result, MtarErrorSuccess) << what << ": " << mtar_strerror(w.result);
        std::map<std::string, std::string> files;
        std::set<std::string> dirs;
        for(auto& [name, e] : w.entries) {
            // A folder name may carry a trailing slash; without the strip, listed/ would not match
            // listed.
            std::string n = name;
            while(n.size() > 1 && n.back() == '/') n.pop_back();
            if(e.type == MTAR_TYPE_REG) files[n] = e.content;
            else if(e.type == MTAR_TYPE_DIR) dirs.insert(n);
            else if(e.type == MTAR_TYPE_SYMLINK && n == "link") EXPECT_EQ(e.linkname, "f511") << what;
            else if(e.type == MTAR_TYPE_SYMLINK && n == "longlink") EXPECT_EQ(e.linkname, long_target_) << what;
            else ADD_FAILURE() << what << ": unexpected type " << e.type << " for " << name;
        }
        std::map<std::string, std::string> expected = files_;
        if(!with_long) expected.erase(long_name_);
        EXPECT_EQ(files.size(), expected.size()) << what;
        for(auto& [name, content] : expected) {
            auto it = files.find(name);
            if(it == files.end()) {
                ADD_FAILURE() << what << ": missing " << name;
            } else {
                EXPECT_TRUE(it->second == content) << what << ": content of " << name;
            }
        }
        EXPECT_EQ(dirs, std::set<std::string>{"listed"}) << what;
        // The loop above checks the links it meets; these counts make sure that they were met.
        EXPECT_EQ(w.entries.count("link"), 1u) << what;
        EXPECT_EQ(w.entries.count("longlink"), with_long ? 1u : 0u) << what;
    }

    static inline fs::path root_, src_;
    static inline std::map<std::string, std::string> files_;
    static inline std::string prefix_name_, long_name_, long_target_;
};

} // namespace

TEST_F(ToolboxMtarArchives, GnuTarFormatsReadBackAsTheTree) {
    for(const char* format : {"ustar", "gnu", "pax"}) {
        const bool with_long = std::string(format) != "ustar";
        expect_tree(walk(gnu_tar(format, with_long)), with_long, std::string("GNU tar ") + format);
    }
}

TEST_F(ToolboxMtarArchives, PythonTarfileFormatsReadBackAsTheTree) {
    for(const char* format : {"USTAR_FORMAT", "GNU_FORMAT", "PAX_FORMAT"}) {
        const bool with_long = std::string(format) != "USTAR_FORMAT";
        expect_tree(walk(python_tar(format, with_long)), with_long, std::string("tarfile ") + format);
    }
}

TEST_F(ToolboxMtarArchives, UnreadDataIsSkipped) {
    std::vector<uint8_t> archive = gnu_tar("gnu", true);
    Walk w = walk(archive, 0);
    EXPECT_EQ(w.result, MtarErrorSuccess);
    EXPECT_EQ(w.entries.size(), members(true).size() + 1) << "listed/ and its file";
    EXPECT_EQ(w.entries["longlink"].linkname, long_target_);
    EXPECT_EQ(w.entries[prefix_name_].type, MTAR_TYPE_REG);
}

TEST_F(ToolboxMtarArchives, CutShortArchivesFail) {
    std::vector<uint8_t> archive = gnu_tar("ustar", false);
    // The end marker is the first zero block: find where the entries end.
    Walk full = walk(archive);
    ASSERT_EQ(full.result, MtarErrorSuccess);
    // Drops zero blocks from the back. The last member is the link, whose header is not zero and
    // has no data behind it, so this stops right after that header.
    size_t end_of_entries = archive.size();
    while(end_of_entries >= 512 &&
          std::all_of(archive.begin() + long(end_of_entries - 512), archive.begin() + long(end_of_entries),
                      [](uint8_t b) { return b == 0; }))
        end_of_entries -= 512;
    // 0 and 100 cut the first header, 512 ends after the empty first file, 700 lies in the second
    // header and 1324 in the data of f511. The last two values lose one byte of the link header,
    // and the end marker alone.
    for(size_t cut : {size_t(0), size_t(100), size_t(512), size_t(700), size_t(1024 + 300), end_of_entries - 1, end_of_entries}) {
        std::vector<uint8_t> part(archive.begin(), archive.begin() + long(cut));
        Walk w = walk(part);
        EXPECT_EQ(w.result, MtarErrorReadFail) << "cut at " << cut;
        EXPECT_LT(w.entries.size(), full.entries.size() + (cut == end_of_entries ? 1 : 0)) << "cut at " << cut;
    }
    // One zero block is enough to end the walk.
    std::vector<uint8_t> one_block(archive.begin(), archive.begin() + long(end_of_entries + 512));
    EXPECT_EQ(walk(one_block).result, MtarErrorSuccess);
}

namespace {

// A one-entry ustar header with a valid checksum.
std::vector<uint8_t> header(const std::string& name, const char* size_field, char type = '0') {
    // Zero filling terminates the text fields: 7 digits go into 8-byte fields, and a short size
    // such as "0" is followed by zeros.
    std::vector<uint8_t> h(512, 0);
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(&h[100], "0000644", 7);
    std::memcpy(&h[108], "0000000", 7);
    std::memcpy(&h[116], "0000000", 7);
    std::memcpy(&h[124], size_field, std::min<size_t>(std::strlen(size_field), 12));
    std::memcpy(&h[136], "00000000000", 11);
    h[156] = uint8_t(type);
    // Split in two because \000 in one literal would be a single octal escape instead of a zero
    // byte and two digits.
    std::memcpy(&h[257], "ustar\0" "00", 8);
    // The checksum is the sum of the 512 bytes with its own field taken as 8 spaces, so this has
    // to come after the other fields are set. snprintf then writes 6 digits and a zero, leaving
    // the last space in place.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for(uint8_t b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(&h[148]), 8, "%06o", sum);
    return h;
}

void append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
}

} // namespace

TEST(ToolboxMtar, DamagedHeaders) {
    // Layout: first header at 0, its data block at 512, second header at 1024, end marker from
    // 1536. The offsets in the table below depend on it.
    std::vector<uint8_t> good = header("one.txt", "00000000005");
    append(good, std::vector<uint8_t>(512, 'x'));
    append(good, header("two.txt", "00000000000"));
    append(good, std::vector<uint8_t>(1024, 0));
    Walk w = walk(good);
    ASSERT_EQ(w.result, MtarErrorSuccess);
    EXPECT_EQ(w.entries["one.txt"].content, "xxxxx");
    EXPECT_EQ(w.order, (std::vector<std::string>{"one.txt", "two.txt"}));

    // entries_before counts the entries delivered before the error. Offset 1024 + 10 lies behind
    // the end of the name two.txt, in a byte that does not change the name but still counts in the
    // checksum.
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        int error;
        size_t entries_before;
    } cases[] = {
        {"checksum of the second header", 1024 + 148, '7', MtarErrorBadChecksum, 1},
        {"a byte of the second header", 1024 + 10, 'Q', MtarErrorBadChecksum, 1},
        {"a byte of the first header", 3, 'Q', MtarErrorBadChecksum, 0},
    };
    for(const auto& c : cases) {
        std::vector<uint8_t> bad = good;
        bad[c.offset] = c.value;
        Walk b = walk(bad);
        EXPECT_EQ(b.result, c.error) << c.what;
        EXPECT_EQ(b.entries.size(), c.entries_before) << c.what;
    }
}

TEST(ToolboxMtar, ImpossibleSizes) {
    // 40000001000 octal is 2^32 + 512. Cut to 32 bits it would be 512, and the next header would
    // seem to lie at 1024, among the zero blocks, ending the walk as a success. 00000777777 is
    // 262143 bytes: that position fits 32 bits, so the stream itself refuses the seek.
    struct Case {
        const char* what;
        const char* size_field;
        int error;
    } cases[] = {
        {"not octal", "0000000008x", MtarErrorBadHeader},
        {"larger than the archive", "00000777777", MtarErrorSeekFail},
        // 8 GiB - 1: the next header lies beyond a 32-bit position; it must not wrap around.
        {"near 8 GiB", "77777777777", MtarErrorReadFail},
        {"4 GiB + 1 block", "40000001000", MtarErrorReadFail},
        {"base-256 2^40", "\x80\0\0\0\0\0\x01\0\0\0\0\0", MtarErrorReadFail},
        {"negative base-256", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", MtarErrorBadHeader},
    };
    for(const auto& c : cases) {
        std::vector<uint8_t> a = header("big.bin", "0");
        // Binary fields contain zero bytes: copy all 12.
        std::memset(&a[124], 0, 12);
        // A set top bit in the first byte marks a base-256 number, which uses the whole field; the
        // other rows are text. The checksum is redone afterwards so that the size is the reason
        // for the failure.
        std::memcpy(&a[124], c.size_field, c.size_field[0] & 0x80 ? 12 : std::strlen(c.size_field));
        std::memset(&a[148], ' ', 8);
        unsigned sum = 0;
        for(uint8_t b : a) sum += b;
        std::snprintf(reinterpret_cast<char*>(&a[148]), 8, "%06o", sum);
        append(a, std::vector<uint8_t>(2048, 0));
        MemStream s{a, 0, 0, {}};
        Mtar tar;
        mtar_init(&tar, 'r', &kMemOps, &s);
        Walk w;
        w.result = mtar_foreach(&tar, collect, &w);
        EXPECT_EQ(w.result, c.error) << c.what << ": " << mtar_strerror(w.result);
        // 0 is the start of the archive, where a walk begins. Another value below 512 would point
        // back into the first header, the sign of a wrapped position.
        for(uint32_t seek : s.seeks) EXPECT_TRUE(seek == 0 || seek >= 512) << c.what << ": backward seek to " << seek;
    }
}

TEST(ToolboxMtar, PaxRecordsOverrideTheHeader) {
    auto pax = [](const std::string& records) {
        std::vector<uint8_t> x = header("PaxHeaders/x", "0", 'x');
        std::snprintf(reinterpret_cast<char*>(&x[124]), 12, "%011zo", records.size());
        std::memset(&x[148], ' ', 8);
        unsigned sum = 0;
        for(uint8_t b : x) sum += b;
        std::snprintf(reinterpret_cast<char*>(&x[148]), 8, "%06o", sum);
        x.insert(x.end(), records.begin(), records.end());
        // Pads the records to whole blocks: for the first archive below, 512 + 357 = 869 bytes
        // become 1024.
        x.resize((x.size() + 511) / 512 * 512, 0);
        return x;
    };
    std::string long_path = std::string(300, 'd') + "/file";
    std::string rec_path = " path=" + long_path + "\n";
    // The length counts its own digits.
    size_t digits = 1;
    while(std::to_string(rec_path.size() + digits).size() != digits) digits++;
    // 312 characters plus 3 digits make 315. With 1 or 2 digits the total would already need 3, so
    // the loop ends at 3.
    rec_path = std::to_string(rec_path.size() + digits) + rec_path;
    std::vector<uint8_t> a = pax("12 size=700\n" + rec_path + "30 mtime=1700000000.123456789\n");
    // The header says size 0 while the pax record says 700, so two data blocks follow, of which
    // 512 + 188 bytes belong to the file. A reader that went by the header would take the A block
    // for the next header.
    append(a, header("short-name", "00000000000"));
    append(a, std::vector<uint8_t>(512, 'A'));
    append(a, std::vector<uint8_t>(512, 'B'));
    append(a, header("next", "00000000000"));
    append(a, std::vector<uint8_t>(1024, 0));
    Walk w = walk(a);
    ASSERT_EQ(w.result, MtarErrorSuccess) << mtar_strerror(w.result);
    EXPECT_EQ(w.order, (std::vector<std::string>{long_path, "next"})) << "the pax records apply to one entry only";
    EXPECT_EQ(w.entries[long_path].content, std::string(512, 'A') + std::string(188, 'B'));

    // In order: a valid record followed by a length beyond the data, a size that is not a number,
    // a record of 11 bytes without its newline, and a length that is not a number.
    for(const char* bad : {"5 a=\n" "99 path=x\n", "12 size=7x0\n", "11 path=xyz", "x path=a\n"}) {
        std::vector<uint8_t> b = pax(bad);
        append(b, header("f", "0"));
        append(b, std::vector<uint8_t>(1024, 0));
        EXPECT_EQ(walk(b).result, MtarErrorBadHeader) << bad;
    }
}

namespace {
// Counts its calls in the int behind context, which has to be reset before another walk.
int stop_at_second(Mtar*, const MtarHeader* h, void* context) {
    int* seen = static_cast<int*>(context);
    return ++*seen == 2 ? 42 : 0;
}
} // namespace

TEST(ToolboxMtar, CallbackStopsTheWalkAndModes) {
    std::vector<uint8_t> a = header("a", "0");
    append(a, header("b", "0"));
    append(a, header("c", "0"));
    append(a, std::vector<uint8_t>(1024, 0));
    MemStream s{a, 0, 0, {}};
    Mtar tar;
    mtar_init(&tar, 'r', &kMemOps, &s);
    EXPECT_EQ(mtar_access_mode(&tar), 'r');
    EXPECT_TRUE(mtar_is_open(&tar));
    int seen = 0;
    EXPECT_EQ(mtar_foreach(&tar, stop_at_second, &seen), 42);
    EXPECT_EQ(seen, 2);
    // A second walk starts again from the beginning.
    seen = 0;
    EXPECT_EQ(mtar_foreach(&tar, stop_at_second, &seen), 42);
    EXPECT_EQ(mtar_close(&tar), 0);
    EXPECT_FALSE(mtar_is_open(&tar));
    // A second close succeeds without reaching the stream again, so closes stays at 1.
    EXPECT_EQ(mtar_close(&tar), 0);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(mtar_foreach(&tar, stop_at_second, &seen), MtarErrorFailure);

    MemStream w;
    // The closed handle is initialised again, now for writing; in this mode both the walk and data
    // reads are refused.
    mtar_init(&tar, 'w', &kMemOps, &w);
    EXPECT_EQ(mtar_access_mode(&tar), 'w');
    EXPECT_EQ(mtar_foreach(&tar, stop_at_second, &seen), MtarErrorFailure);
    uint8_t b;
    EXPECT_EQ(mtar_read_data(&tar, &b, 1), MtarErrorFailure);
    mtar_close(&tar);
}
