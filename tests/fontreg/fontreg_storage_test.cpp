// The engine's file-system driver and the font registry over the storage service, on a card made
// by morvane-sd holding font files made by morvane-asset from DejaVu Sans.
#include "tests/fontreg/fontreg_sim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

// The count sets the eviction test's shape: ten fonts are more than the registry keeps cached, so
// every path the tests number from 0 to 9 must have a file. SetUpTestSuite makes those files, and
// SetUp copies them to the card under the same names.
constexpr int kFonts = 10;
const char* const kBaked9 = "/ext/apps_assets/shared/fonts/lumo_regular_9.font";

std::string font_path(int i) { return "/ext/fonts/f" + std::to_string(i) + ".font"; }

// Host files live at two levels. The fonts are made once per suite and only read afterwards; each
// test gets its own directory and card image, so files a test puts on its card, or creates from
// inside the simulation, cannot reach the next one. A test first prepares the card with sd and
// put_file, then calls run, and may then look at the log in output_.
class FontregStorageTest : public ::testing::Test {
protected:
    // Ten fonts of different sizes (so different files and line heights), made once.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/fontreg_fonts_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array,
        // and the directory's name can be read from it only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fonts_dir_ = tmpl;
        std::filesystem::create_directory(fonts_dir_ + "/fonts");
        for(int i = 0; i < kFonts; i++) {
            std::string out, file = fonts_dir_ + "/fonts/f" + std::to_string(i) + ".font";
            // The size is 8 + i, so f0 is made at 8 and f9 at 17. Each size gives other metrics,
            // which lets a test tell one loaded font from another. The range 0x20-0x7E covers the
            // 'W' whose glyph is compared later.
            ASSERT_EQ(storage_test_shell(storage_test_bin("morvane-asset") +
                                             " font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf --size " +
                                             std::to_string(8 + i) + " " + file + " --range 0x20-0x7E",
                                         &out),
                      0)
                << out;
            // Pushed in file order, so font_bytes_[i] holds the bytes of f<i>.font. The tests use
            // that index both for the expected memory size and to build a comparison font.
            font_bytes_.push_back(storage_test_slurp(file));
        }
        // Not a font: the loader refuses it.
        std::vector<uint8_t> junk = storage_test_pattern(700, 3);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before anything copies it. It sits beside the real fonts, so the folder copy in
        // SetUp brings it to the card as /ext/fonts/bad.font.
        std::ofstream(fonts_dir_ + "/fonts/bad.font", std::ios::binary).write((const char*)junk.data(), junk.size());
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(fonts_dir_); }

    void SetUp() override {
        char tmpl[] = "/tmp/fontreg_card_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ + "/sd.img";
        sd("create " + image_ + " --size 320M");
        // Copies the whole folder, so the ten fonts and bad.font land in /ext/fonts under the
        // names font_path builds.
        sd("put " + image_ + " " + fonts_dir_ + "/fonts /ext/fonts");
        // A real font file at a built-in path: the built-in font must win over it.
        sd("mkdir " + image_ + " -p /ext/apps_assets/shared/fonts");
        // f5 was made at size 13, and it is stored under the path of a built-in font. A registry
        // that looked at the card first would return a font other than lv_font_lumo_regular_9.
        sd("put " + image_ + " " + fonts_dir_ + "/fonts/f5.font " + kBaked9);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the card tool on the host and shows its output when it fails. A fatal assertion leaves
    // only this helper: the test is marked as failed, but its remaining statements still run.
    void sd(const std::string& args) {
        std::string out;
        int rc = storage_test_shell(storage_test_bin("morvane-sd") + " " + args, &out);
        ASSERT_EQ(rc, 0) << "morvane-sd " << args << ": " << out;
    }

    // Goes through one host file that each call overwrites. The stream is a temporary, so the data
    // is flushed and the file closed before the tool reads it on the next line. The card's target
    // folder has to be made beforehand, as the callers do with mkdir.
    void put_file(const std::string& card_path, const std::vector<uint8_t>& data) {
        std::string host = dir_ + "/upload.bin";
        std::ofstream(host, std::ios::binary).write((const char*)data.data(), data.size());
        sd("put " + image_ + " " + host + " " + card_path);
    }

    // Boots the simulation on this test's card and expects a clean exit with no failed SIM_CHECK.
    // The output is stored only after the exit code has passed, so on a bad exit output_ keeps its
    // earlier value. A test that expects a crash calls fontreg_sim_run itself.
    void run(std::function<void(Storage*)> body) {
        SimRunResult r = fontreg_sim_run(image_, body);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        output_ = r.output;
    }

    static std::string fonts_dir_;
    static std::vector<std::string> font_bytes_;
    std::string dir_, image_, output_;
};
std::string FontregStorageTest::fonts_dir_;
std::vector<std::string> FontregStorageTest::font_bytes_;

// ---- File-system driver -------------------------------------------------------------------------

TEST_F(FontregStorageTest, DriverReadsAndSeeksWithAndWithoutTheDriveLetter) {
    std::vector<uint8_t> hundred = storage_test_pattern(100, 1), big = storage_test_pattern(20000, 2);
    sd("mkdir " + image_ + " /ext/data");
    put_file("/ext/data/hundred.bin", hundred);
    put_file("/ext/data/big.bin", big);
    run([=](Storage*) {
        // The cache size matters for the file sizes chosen here: hundred.bin fits into 5120 bytes,
        // while big.bin with 20000 needs almost four fills.
        SIM_CHECK(lv_fs_get_drv('C') == &lv_storage_fs_driver && lv_storage_fs_driver.cache_size == 5120);
        for(const char* path : {"C:/ext/data/hundred.bin", "/ext/data/hundred.bin"}) {
            lv_fs_file_t f;
            SIM_CHECK_EQ(lv_fs_open(&f, path, LV_FS_MODE_RD), LV_FS_RES_OK);
            uint8_t buf[128] = {};
            uint32_t n = 0, pos = 1;
            // Asking for 128 bytes of a 100-byte file is a success with a short count, not an
            // error.
            SIM_CHECK(lv_fs_read(&f, buf, sizeof(buf), &n) == LV_FS_RES_OK && n == 100);
            SIM_CHECK(memcmp(buf, hundred.data(), 100) == 0);
            // From the end, the offset counts backwards and stops at the start.
            SIM_CHECK_EQ(lv_fs_seek(&f, 10, LV_FS_SEEK_END), LV_FS_RES_OK);
            SIM_CHECK(lv_fs_tell(&f, &pos) == LV_FS_RES_OK && pos == 90);
            // From position 90 only 10 of the 50 requested bytes are left, so this checks that the
            // seek moved the data being read and not just the reported position.
            SIM_CHECK(lv_fs_read(&f, buf, 50, &n) == LV_FS_RES_OK && n == 10);
            SIM_CHECK(memcmp(buf, hundred.data() + 90, 10) == 0);
            SIM_CHECK_EQ(lv_fs_seek(&f, 200, LV_FS_SEEK_END), LV_FS_RES_OK);
            SIM_CHECK(lv_fs_tell(&f, &pos) == LV_FS_RES_OK && pos == 0);
            SIM_CHECK_EQ(lv_fs_close(&f), LV_FS_RES_OK);
        }

        // The driver's own seek and tell, below the engine's read cache.
        lv_fs_drv_t* drv = &lv_storage_fs_driver;
        // The callback takes the path without a drive letter. The handle it returns belongs to the
        // driver and is given back through close_cb, not lv_fs_close.
        void* h = drv->open_cb(drv, "/ext/data/hundred.bin", LV_FS_MODE_RD);
        SIM_CHECK_NE(h, nullptr);
        struct {
            uint32_t pos;
            lv_fs_whence_t whence;
            uint32_t expected;
        } seeks[] = {{30, LV_FS_SEEK_SET, 30}, {5, LV_FS_SEEK_CUR, 35}, {0, LV_FS_SEEK_END, 100},
                     {100, LV_FS_SEEK_END, 0}, {60, LV_FS_SEEK_SET, 60}, {7, (lv_fs_whence_t)3, 0}};
        // The rows run in order on one handle and build on each other: 30, then 5 further gives
        // 35, and 100 back from the end gives 0. The seek to 60 prepares the last row, whose
        // whence is none of the three known ones: it must end at 0, not stay at 60 or move to 7,
        // 67 or 93.
        for(auto& s : seeks) {
            // A value no row expects, so a tell that succeeds without writing the position is
            // noticed.
            uint32_t pos = 12345;
            SIM_CHECK_EQ(drv->seek_cb(drv, h, s.pos, s.whence), LV_FS_RES_OK);
            SIM_CHECK(drv->tell_cb(drv, h, &pos) == LV_FS_RES_OK && pos == s.expected);
        }
        SIM_CHECK_EQ(drv->close_cb(drv, h), LV_FS_RES_OK);

        // A file several times the cache, read in odd pieces at scattered positions.
        lv_fs_file_t f;
        SIM_CHECK_EQ(lv_fs_open(&f, "/ext/data/big.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        std::vector<uint8_t> got(big.size());
        uint32_t at = 0;
        while(at < big.size()) {
            uint32_t n = 0;
            // 777 does not divide 5120, so some pieces cross the end of a cache fill. The last
            // piece is cut to fit: 25 full reads give 19425 bytes, and the 26th asks for the
            // remaining 575.
            SIM_CHECK_EQ(lv_fs_read(&f, got.data() + at, std::min<uint32_t>(777, big.size() - at), &n), LV_FS_RES_OK);
            // Without this, a file that ends early would keep the loop running for ever; the size
            // check after it then reports the shortfall.
            if(n == 0) break;
            at += n;
        }
        SIM_CHECK(at == big.size() && got == big);
        // The order jumps back and forth so that what the cache holds is often of no use. 5119 and
        // 5120 lie on either side of a multiple of the cache size, and at 19990 only 10 of the 16
        // bytes exist.
        for(uint32_t pos : {19990u, 5119u, 5120u, 0u, 12000u}) {
            uint8_t b[16] = {};
            uint32_t n = 0;
            SIM_CHECK_EQ(lv_fs_seek(&f, pos, LV_FS_SEEK_SET), LV_FS_RES_OK);
            SIM_CHECK_EQ(lv_fs_read(&f, b, 16, &n), LV_FS_RES_OK);
            SIM_CHECK(n == std::min<uint32_t>(16, big.size() - pos) && memcmp(b, big.data() + pos, n) == 0);
        }
        SIM_CHECK_EQ(lv_fs_close(&f), LV_FS_RES_OK);
    });
}

TEST_F(FontregStorageTest, DriverNeverCreatesFilesWritesExistingOnesAndListsDirectories) {
    std::vector<uint8_t> data = storage_test_pattern(64, 4);
    sd("mkdir " + image_ + " -p /ext/list/sub");
    put_file("/ext/list/a.bin", data);
    put_file("/ext/list/b.txt", data);
    run([=](Storage* storage) {
        lv_fs_file_t f;
        // Opening for writing is the case that matters most: neither write mode may create the
        // missing file, and each failed open must leave file_d null.
        for(lv_fs_mode_t mode : {LV_FS_MODE_RD, LV_FS_MODE_WR, (lv_fs_mode_t)(LV_FS_MODE_WR | LV_FS_MODE_RD)}) {
            SIM_CHECK_NE(lv_fs_open(&f, "/ext/list/missing.bin", mode), LV_FS_RES_OK);
            SIM_CHECK_EQ(f.file_d, nullptr);
        }
        SIM_CHECK(!storage_file_exists(storage, "/ext/list/missing.bin"));
        // The failed opens left no handle behind: a writer that must not wait gets the path.
        File* file = storage_file_alloc(storage);
        // This creates missing.bin for real, and it stays on the card, which is why the directory
        // listing below includes it.
        SIM_CHECK(storage_file_open(file, "/ext/list/missing.bin", FSAM_WRITE,
                                    (FS_OpenMode)(FSOM_CREATE_NEW | FSOM_NONBLOCKING)));
        storage_file_free(file);

        // Writing goes into the existing file, which keeps its length.
        SIM_CHECK_EQ(lv_fs_open(&f, "C:/ext/list/a.bin", LV_FS_MODE_WR), LV_FS_RES_OK);
        uint32_t n = 0;
        // The 7 bytes go to positions 10 to 16 of a 64-byte file, so bytes before and after them
        // can show whether the open emptied the file or the write cut it short.
        SIM_CHECK_EQ(lv_fs_seek(&f, 10, LV_FS_SEEK_SET), LV_FS_RES_OK);
        SIM_CHECK(lv_fs_write(&f, "written", 7, &n) == LV_FS_RES_OK && n == 7);
        SIM_CHECK_EQ(lv_fs_close(&f), LV_FS_RES_OK);
        std::vector<uint8_t> expected = data;
        memcpy(expected.data() + 10, "written", 7);
        file = storage_file_alloc(storage);
        SIM_CHECK(storage_file_open(file, "/ext/list/a.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        // The buffer is larger than the 64 bytes expected, so a file that had grown would be seen.
        // The resize then cuts it to the count read, and the comparison covers length as well as
        // content.
        std::vector<uint8_t> back(100);
        back.resize(storage_file_read(file, back.data(), back.size()));
        storage_file_free(file);
        SIM_CHECK_EQ(back, expected);

        // Directory entries by name until the end, which reads as a failure.
        lv_fs_dir_t d;
        SIM_CHECK_EQ(lv_fs_dir_open(&d, "/ext/list"), LV_FS_RES_OK);
        std::vector<std::string> names;
        char name[64];
        while(lv_fs_dir_read(&d, name, sizeof(name)) == LV_FS_RES_OK && names.size() < 10) names.push_back(name);
        // Sorted because the order in which the directory yields its entries is not part of what
        // is tested. The limit of 10 names above ends the loop even if the end of the directory
        // were never reported.
        std::sort(names.begin(), names.end());
        SIM_CHECK((names == std::vector<std::string>{"a.bin", "b.txt", "missing.bin", "sub"}));
        SIM_CHECK_EQ(lv_fs_dir_close(&d), LV_FS_RES_OK);
        SIM_CHECK_NE(lv_fs_dir_open(&d, "/ext/nowhere"), LV_FS_RES_OK);
    });
}

// ---- Font registry ------------------------------------------------------------------------------

TEST_F(FontregStorageTest, BuiltInPathsAndUnloadableFilesGiveBuiltInFonts) {
    run([](Storage*) {
        FontRegistry* registry = fontreg_sim_registry();
        struct {
            const char* path;
            const lv_font_t* font;
        } cases[] = {
            {"/ext/apps_assets/shared/fonts/lumo_regular_5.font", &lv_font_lumo_regular_5},
            {kBaked9, &lv_font_lumo_regular_9}, // a file exists there, the built-in font wins
            {"/ext/apps_assets/shared/fonts/lumo_regular_7.font", &lv_font_lumo_regular_7},
            {"/ext/fonts/missing.font", &lv_font_lumo_regular_5},
            {"/ext/fonts/bad.font", &lv_font_lumo_regular_5},
            {"/ext/fonts", &lv_font_lumo_regular_5}, // a folder
        };
        // The second round shows that nothing was remembered from the first: a failed path is
        // tried and logged again, and giving a built-in font back is accepted without any effect
        // on later loads.
        for(int round = 0; round < 2; round++) {
            for(auto& c : cases) {
                const lv_font_t* font = font_registry_load_font(registry, c.path);
                SIM_CHECK_EQ(font, c.font);
                font_registry_unload_font(registry, font);
            }
        }
        // Built-in and fallback fonts get no map entry and do not advance the access counter, so
        // both are still zero after twelve loads.
        SIM_CHECK(fontreg_count(registry) == 0 && registry->access_counter == 0);
    });
    std::vector<std::string> once = {
        "Font \"/ext/apps_assets/shared/fonts/lumo_regular_5.font\": baked",
        "Font \"/ext/apps_assets/shared/fonts/lumo_regular_9.font\": baked",
        "Font \"/ext/apps_assets/shared/fonts/lumo_regular_7.font\": baked",
        "Font \"/ext/fonts/missing.font\" failed to load, using default",
        "Font \"/ext/fonts/bad.font\" failed to load, using default",
        "Font \"/ext/fonts\" failed to load, using default",
    };
    std::vector<std::string> expected = once;
    // One line per load and none for an unload, so two rounds give the same six lines twice.
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(fontreg_log_texts(output_), expected) << output_;
    // fontreg_log_texts drops the level and the colour code, so the warning level of a failed load
    // is checked on the raw output.
    EXPECT_NE(output_.find("[W][FontRegistry] \033[0mFont \"/ext/fonts/missing.font\" failed to load, using default\r\n"),
              std::string::npos)
        << output_;
}

TEST_F(FontregStorageTest, LoadsAFileOnceAndCountsItsReferences) {
    std::vector<std::string> bytes = font_bytes_;
    run([bytes](Storage*) {
        FontRegistry* registry = fontreg_sim_registry();
        std::string p0 = font_path(0), p1 = font_path(1);
        const lv_font_t* a = font_registry_load_font(registry, p0.c_str());
        const lv_font_t* b = font_registry_load_font(registry, p0.c_str());
        SIM_CHECK(a == b && a != &lv_font_lumo_regular_5);
        FontRegistryLoadedFontValue* e = fontreg_entry(registry, p0.c_str());
        // The second load is a hit: it returns the same pointer, raises the references to 2 and
        // stamps the entry with access number 2.
        SIM_CHECK(e && e->loaded_data == a && e->references == 2 && e->last_access == 2);
        SIM_CHECK_EQ(e->estimated_memory_size, bytes[0].size());

        // The font is the file's: the same metrics as the bytes loaded directly.
        for(int i : {0, 1}) {
            // f1 is loaded here on the second pass, as access number 3, and is never given back.
            // That accounts for the two map entries and for the access number 4 expected at the
            // end.
            const lv_font_t* f = i == 0 ? a : font_registry_load_font(registry, p1.c_str());
            lv_font_t* direct = lv_binfont_create_from_buffer(bytes[i].data(), bytes[i].size());
            SIM_CHECK_NE(direct, nullptr);
            SIM_CHECK(f->line_height == direct->line_height && f->base_line == direct->base_line);
            lv_font_glyph_dsc_t g1, g2;
            SIM_CHECK(lv_font_get_glyph_dsc(f, &g1, 'W', 0) && lv_font_get_glyph_dsc(direct, &g2, 'W', 0));
            SIM_CHECK(g1.adv_w == g2.adv_w && g1.box_w == g2.box_w && g1.box_h == g2.box_h);
            lv_binfont_destroy(direct);
        }
        SIM_CHECK_NE(a->line_height, fontreg_entry(registry, p1.c_str())->loaded_data->line_height);

        // Unused, it stays cached; the next load is a hit on the same font.
        font_registry_unload_font(registry, a);
        font_registry_unload_font(registry, a);
        // Looked up again because adding f1 may have moved the map's array, which would leave the
        // earlier pointer dangling. The load after this is a hit and adds no entry, so e can still
        // be used after it.
        e = fontreg_entry(registry, p0.c_str());
        SIM_CHECK(e && e->references == 0 && fontreg_count(registry) == 2);
        SIM_CHECK_EQ(font_registry_load_font(registry, p0.c_str()), a);
        SIM_CHECK(e->references == 1 && e->last_access == 4);
    });
    EXPECT_EQ(fontreg_log_texts(output_), (std::vector<std::string>{
                                              "Font \"/ext/fonts/f0.font\": references=1 (newly loaded)",
                                              "Font \"/ext/fonts/f0.font\": references=2 (+1)",
                                              "Font \"/ext/fonts/f1.font\": references=1 (newly loaded)",
                                              "Font \"/ext/fonts/f0.font\": references=1 (-1)",
                                              "Font \"/ext/fonts/f0.font\": references=0 (-1)",
                                              "Font \"/ext/fonts/f0.font\": references=1 (+1)",
                                          }))
        << output_;
}

TEST_F(FontregStorageTest, EvictsTheLeastRecentlyUsedUnreferencedFontOnly) {
    run([](Storage*) {
        FontRegistry* registry = fontreg_sim_registry();
        std::vector<std::string> p;
        for(int i = 0; i < kFonts; i++) p.push_back(font_path(i));
        const lv_font_t* f[kFonts] = {};
        auto load = [&](int i) { f[i] = font_registry_load_font(registry, p[i].c_str()); };
        auto unload = [&](int i) { font_registry_unload_font(registry, f[i]); };
        auto present = [&](int i) { return fontreg_entry(registry, p[i].c_str()) != nullptr; };

        // Five loaded, three of them given back (cached); a hit on f1 makes it the most recent.
        for(int i = 0; i < 5; i++) load(i);
        unload(0), unload(1), unload(2);
        // The accesses are numbered by load: f0 to f4 get 1 to 5, and this hit moves f1 from 2 to
        // 6. Among the unused fonts the order of age is now f0 (1), f2 (3), f1 (6), so f2 has to
        // go before f1 although it was loaded later.
        load(1), unload(1);
        load(5), load(6);
        SIM_CHECK_EQ(fontreg_count(registry), 7);
        // The eighth entry brings the map to its limit: the oldest unused one goes, then the next.
        load(7);
        SIM_CHECK(fontreg_count(registry) == 7 && !present(0) && present(1) && present(2));
        load(8);
        SIM_CHECK(fontreg_count(registry) == 7 && !present(2) && present(1));
        load(9);
        SIM_CHECK(fontreg_count(registry) == 7 && !present(1));
        for(int i = 3; i < kFonts; i++) SIM_CHECK(present(i));
        // Fonts in use are never evicted: with everything held, the map grows past the limit.
        load(0), load(1), load(2);
        SIM_CHECK_EQ(fontreg_count(registry), 10);
        // A font given back while the map is over the limit goes at once.
        unload(4);
        SIM_CHECK(fontreg_count(registry) == 9 && !present(4));
        // Reloading an evicted path reads the file again.
        load(4);
        SIM_CHECK(fontreg_count(registry) == 10 && present(4));
    });
    std::vector<std::string> evictions;
    for(const std::string& t : fontreg_log_texts(output_))
        if(t.find("evicting") != std::string::npos) evictions.push_back(t);
    EXPECT_EQ(evictions, (std::vector<std::string>{"Font \"/ext/fonts/f0.font\": evicting from cache",
                                                   "Font \"/ext/fonts/f2.font\": evicting from cache",
                                                   "Font \"/ext/fonts/f1.font\": evicting from cache",
                                                   "Font \"/ext/fonts/f4.font\": evicting from cache"}))
        << output_;
}

// Two equal-priority clients load and return fonts at the same time: their storage requests
// interleave, so each one's size update after the lock meets a map the other has changed.
TEST_F(FontregStorageTest, ConcurrentClientsKeepCountsAndSizes) {
    std::vector<std::string> bytes = font_bytes_;
    run([bytes](Storage*) {
        FontRegistry* registry = fontreg_sim_registry();
        auto client = [registry](int first) {
            // Captured by value because the returned function runs later on its own thread, when
            // the parameter of client no longer exists.
            return [registry, first] {
                std::vector<const lv_font_t*> held;
                // With first = 1 this loads f1, f3, f5, f7 and f9, with first = 2 it loads f2, f4,
                // f6 and f8. The clients therefore share only f0, which each loads last so that
                // the final unload loop can leave it out.
                for(int i = first; i < kFonts; i += 2) held.push_back(font_registry_load_font(registry, font_path(i).c_str()));
                held.push_back(font_registry_load_font(registry, font_path(0).c_str()));
                for(const lv_font_t* font : held) SIM_CHECK(font != &lv_font_lumo_regular_5);
                // Give back all but the shared one.
                for(size_t i = 0; i + 1 < held.size(); i++) font_registry_unload_font(registry, held[i]);
            };
        };
        StorageSimThread a = storage_sim_spawn("ClientA", "a", client(1));
        StorageSimThread b = storage_sim_spawn("ClientB", "b", client(2));
        storage_sim_join(a);
        storage_sim_join(b);
        size_t count = fontreg_count(registry);
        // How many unused fonts remain depends on how the two clients interleave, so only a range
        // is checked. The lower bound holds because f0 is still referenced and cannot be evicted.
        SIM_CHECK(count >= 1 && count <= 8);
        FontRegistryLoadedFontValue* shared = fontreg_entry(registry, font_path(0).c_str());
        SIM_CHECK(shared && shared->references == 2);
        // ClientA makes 5 + 1 loads and ClientB 4 + 1, which gives 11.
        SIM_CHECK_EQ(registry->access_counter, 11); // every load counts: new or hit
        for(size_t i = 0; i < count; i++) {
            FontRegistryLoadedFont& e = registry->loaded_fonts[i];
            // atoi stops at the dot, so "/ext/fonts/f7.font" gives 7, the index of that file's
            // bytes. A size written to the wrong entry would differ from them.
            int index = atoi(e.key + strlen("/ext/fonts/f"));
            SIM_CHECK_EQ(e.value.estimated_memory_size, bytes[index].size());
            if(index != 0) SIM_CHECK_EQ(e.value.references, 0);
        }
    });
}

TEST_F(FontregStorageTest, ProgrammingErrorsStopTheSystem) {
    struct Case {
        const char* name;
        void (*body)(FontRegistry*);
        const char* crash;
    } cases[] = {
        {"foreign font",
         [](FontRegistry* r) {
             // Leaves f0 cached with no references, so the foreign font is searched for in a map
             // that is not empty.
             font_registry_unload_font(r, font_registry_load_font(r, "/ext/fonts/f0.font"));
             // A copy has the same contents as the built-in font but another address. Unloading
             // the built-in font itself is accepted, so this shows that fonts are recognised by
             // pointer.
             lv_font_t other = lv_font_lumo_regular_9;
             font_registry_unload_font(r, &other);
         },
         "Font provided to `unload` is not loaded in this FontRegistry"},
        {"returned twice",
         [](FontRegistry* r) {
             const lv_font_t* f = font_registry_load_font(r, "/ext/fonts/f0.font");
             font_registry_unload_font(r, f);
             // After the first unload the font is still cached with zero references, so it is
             // found in the map and the call stops at a check, not with the "not loaded" message
             // of the case above.
             font_registry_unload_font(r, f);
         },
         "velk_check failed"},
        {"null path", [](FontRegistry* r) { font_registry_load_font(r, nullptr); }, "velk_check failed"},
        {"null font", [](FontRegistry* r) { font_registry_unload_font(r, nullptr); }, "velk_check failed"},
    };
    for(const Case& c : cases) {
        // Each case needs a simulation of its own, since the crash ends the run. The reset exit
        // code alone would not tell which check stopped it, so the crash line is searched for as
        // well.
        SimRunResult r = fontreg_sim_run(image_, [&](Storage*) { c.body(fontreg_sim_registry()); });
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        EXPECT_NE(r.output.find(std::string("[CRASH][Test] ") + c.crash), std::string::npos) << c.name << "\n" << r.output;
    }
}

} // namespace
