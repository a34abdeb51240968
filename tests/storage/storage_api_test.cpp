// The storage API from several threads on a card made by morvane-sd: the sharing rule, aliases,
// the read-only backup, chunked transfers, path helpers, directory reads, the shutdown sync, and
// files that the outside tools read back.
#include "tests/storage/storage_sim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

// Each test gets its own temporary folder with a fresh 320M card image. Card setup and read-back
// go through sd() outside the simulation, while run() executes a body against the same image and
// keeps what it printed. Files put on the card before run() are therefore visible to the body, and
// files the body wrote can be fetched after it.
class StorageApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/storage_api_test_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and dir_ is set only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ + "/sd.img";
        ASSERT_EQ(sd("create " + image_ + " --size 320M"), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A failed command is recorded here together with its output, whether or not the caller passes
    // out. Callers still compare the result with ASSERT_EQ, because ADD_FAILURE alone does not
    // stop the test.
    int sd(const std::string& args, std::string* out = nullptr) {
        std::string o;
        int rc = storage_test_shell(storage_test_bin("morvane-sd") + " " + args, &o);
        if(out) *out = o;
        if(rc != 0) ADD_FAILURE() << "morvane-sd " << args << ": " << o;
        return rc;
    }

    // Runs the body on the current image and turns its outcome into gtest results. The ASSERT
    // returns from this helper only: after a bad exit code the calling test carries on, and
    // output_ still holds the text of the run before.
    void run(std::function<void(Storage*, SdCard*)> body) {
        SimRunResult r = storage_sim_run(image_, body);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        output_ = r.output;
    }

    std::string dir_, image_, output_;
};

TEST_F(StorageApiTest, ReadersShareAWriterWaitsForAClose) {
    run([](Storage* storage, SdCard*) {
        std::vector<std::string> events;
        File* writer = storage_file_alloc(storage);
        // This handle stays open until the reader thread is already waiting; the refusals below
        // and the wait itself depend on it.
        SIM_CHECK(storage_file_open(writer, "/ext/shared.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));

        // Any other open of a path open for writing is refused at once when it must not wait...
        File* other = storage_file_alloc(storage);
        // The OR of two enum values is an int in C++, hence the cast back to FS_OpenMode.
        SIM_CHECK(!storage_file_open(other, "/ext/shared.bin", FSAM_READ, (FS_OpenMode)(FSOM_OPEN_EXISTING | FSOM_NONBLOCKING)));
        SIM_CHECK_EQ(storage_file_get_error(other), FSE_ALREADY_OPEN);
        storage_file_free(other);
        // ...also under another spelling of the same name, and removing it is refused too.
        other = storage_file_alloc(storage);
        SIM_CHECK(!storage_file_open(other, "/ext/SHARED.bin", FSAM_WRITE, (FS_OpenMode)(FSOM_OPEN_ALWAYS | FSOM_NONBLOCKING)));
        SIM_CHECK_EQ(storage_file_get_error(other), FSE_ALREADY_OPEN);
        storage_file_free(other);
        SIM_CHECK_EQ(storage_common_remove(storage, "/ext/shared.bin"), FSE_ALREADY_OPEN);

        // ...and a blocking reader sleeps until the writer closes, then sees all it wrote.
        std::vector<uint8_t> data = storage_test_pattern(5000, 7), got;
        // The lambda captures got, events and storage by reference, so the join below has to come
        // before got is compared and before these locals go away.
        StorageSimThread reader = storage_sim_spawn("Reader", "rd", [&] {
            File* f = storage_file_alloc(storage);
            events.push_back("reader opens");
            SIM_CHECK(storage_file_open(f, "/ext/shared.bin", FSAM_READ, FSOM_OPEN_EXISTING));
            events.push_back("reader opened");
            // The buffer is larger than the 5000 bytes written and is then cut to the count
            // returned. A short read or extra bytes in the file would both make the later
            // comparison with data fail.
            got.resize(6000);
            got.resize(storage_file_read(f, got.data(), got.size()));
            storage_file_free(f);
        });
        events.push_back("writer writes");
        SIM_CHECK_EQ(storage_file_write(writer, data.data(), data.size()), data.size());
        events.push_back("writer closes");
        SIM_CHECK(storage_file_close(writer));
        storage_sim_join(reader);
        // "reader opens" must come before "writer writes", which shows the reader had reached its
        // open before the writer went on. "reader opened" must come after "writer closes", which
        // shows it really waited. The additional parentheses keep the commas inside the braces
        // from splitting the macro's argument.
        SIM_CHECK((events == std::vector<std::string>{"reader opens", "writer writes", "writer closes", "reader opened"}));
        SIM_CHECK_EQ(got, data);

        // Two readers at once; a writer is refused while either is open.
        File* r1 = storage_file_alloc(storage);
        File* r2 = storage_file_alloc(storage);
        SIM_CHECK(storage_file_open(r1, "/ext/shared.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        SIM_CHECK(storage_file_open(r2, "/ext/shared.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        File* w = storage_file_alloc(storage);
        SIM_CHECK(!storage_file_open(w, "/ext/shared.bin", FSAM_READ_WRITE, (FS_OpenMode)(FSOM_OPEN_EXISTING | FSOM_NONBLOCKING)));
        SIM_CHECK_EQ(storage_file_get_error(w), FSE_ALREADY_OPEN);
        uint8_t a[10], b[10];
        // Each handle has its own position: both reads return the first 10 bytes, although the
        // second comes after the first has moved on.
        SIM_CHECK(storage_file_read(r1, a, 10) == 10 && storage_file_read(r2, b, 10) == 10);
        SIM_CHECK(memcmp(a, b, 10) == 0 && memcmp(a, data.data(), 10) == 0);
        storage_file_free(r1);
        storage_file_free(r2);
        // The refused handle counts as open; closing it reports that the service never knew it.
        SIM_CHECK(storage_file_is_open(w));
        SIM_CHECK(!storage_file_close(w));
        SIM_CHECK_EQ(storage_file_get_error(w), FSE_INVALID_PARAMETER);
        storage_file_free(w);
        // Removal succeeds only now. Freeing r1 and r2 without an explicit close released the
        // path, and the refused handle w left no claim on it.
        SIM_CHECK_EQ(storage_common_remove(storage, "/ext/shared.bin"), FSE_OK);
    });
}

// A thread cannot close its own handle while it waits in an open: a blocking open that only the
// caller's own handles refuse fails at once, under every spelling the volume reads as the same
// name, and leaves the open file as it was.
TEST_F(StorageApiTest, ABlockingOpenNeverWaitsOnTheCallersOwnHandle) {
    run([](Storage* storage, SdCard*) {
        std::vector<uint8_t> data = storage_test_pattern(3000, 5);
        File* f = storage_file_alloc(storage);
        SIM_CHECK(storage_simply_mkdir(storage, "/ext/pkg"));
        SIM_CHECK(storage_file_open(f, "/ext/pkg/res.tar", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        SIM_CHECK_EQ(storage_file_write(f, data.data(), data.size()), data.size());
        SIM_CHECK(storage_file_close(f));
        // The same handle is used again, now for reading. It is held open through the whole loop,
        // so each write open below meets a reader that belongs to this very thread.
        SIM_CHECK(storage_file_open(f, "/ext/pkg/res.tar", FSAM_READ, FSOM_OPEN_EXISTING));
        // The variants cover letter case, doubled slashes, a trailing dot, a backslash as
        // separator with a trailing space, and a "." component with a trailing slash.
        for(const char* spelling : {"/ext/pkg/res.tar", "/ext/PKG//Res.TAR", "/ext/pkg/res.tar.", "/ext/pkg\\res.tar ",
                                    "/ext//pkg/./res.tar/"}) {
            File* w = storage_file_alloc(storage);
            // There is no FSOM_NONBLOCKING here, so the refusal must come from recognising the
            // caller's own handle. An open that got through would also empty the file, which the
            // size check after the loop would notice.
            SIM_CHECK(!storage_file_open(w, spelling, FSAM_WRITE, FSOM_CREATE_ALWAYS));
            SIM_CHECK_EQ(storage_file_get_error(w), FSE_ALREADY_OPEN);
            // The checks are the same for each spelling, so this prints which one failed.
            if(storage_file_get_error(w) != FSE_ALREADY_OPEN) sim_harness_print("opened: %s\n", spelling);
            storage_file_free(w);
        }
        SIM_CHECK_EQ(storage_file_size(f), data.size());
        // A name that only begins like it is another file.
        File* other = storage_file_alloc(storage);
        SIM_CHECK(storage_file_open(other, "/ext/pkg/res.tarx", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_free(other);
        // A directory open twice by one thread.
        File* d1 = storage_file_alloc(storage);
        File* d2 = storage_file_alloc(storage);
        // Two handles may read one file at the same time, but a second open of a directory is
        // refused, here also with different case and a trailing slash.
        SIM_CHECK(storage_dir_open(d1, "/ext/pkg"));
        SIM_CHECK(!storage_dir_open(d2, "/ext/PKG/"));
        SIM_CHECK_EQ(storage_file_get_error(d2), FSE_ALREADY_OPEN);
        storage_file_free(d2);
        storage_file_free(d1);
        storage_file_free(f);
    });
}

TEST_F(StorageApiTest, PathsAliasesAndTheReadOnlyBackup) {
    std::string host = dir_ + "/cal.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before morvane-sd reads it.
    std::ofstream(host) << "factory calibration";
    ASSERT_EQ(sd("mkdir " + image_ + " -p /bkp/recovery"), 0);
    // The file has to be put on the card from outside, before the run, because the API refuses
    // every attempt below to write under /bkp.
    ASSERT_EQ(sd("put " + image_ + " " + host + " /bkp/recovery/cal.bin"), 0);
    run([](Storage* storage, SdCard*) {
        // A root must match as a whole path component: "/extra/file" and "/bkpx" merely begin like
        // one, "/bk" and "/ex" are cut short, and "ext/file" lacks the leading slash. The result
        // is an invalid name, not a missing file.
        for(const char* bad : {"/extra/file", "/bk", "/ex", "ext/file", "/bkpx"})
            SIM_CHECK_EQ(storage_common_stat(storage, bad, nullptr), FSE_INVALID_NAME);
        // The second argument decides where the aliases lead: in this thread /data stands for
        // /ext/apps_data/upd and /assets for /ext/apps_assets/upd, as the stats after the join
        // confirm.
        StorageSimThread app = storage_sim_spawn("App", "upd", [&] {
            File* f = storage_file_alloc(storage);
            // Nothing in the test creates the folder behind /data, yet this open succeeds on a
            // fresh card. The assets alias behaves differently, as the next steps show.
            SIM_CHECK(storage_file_open(f, "/data/settings.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            SIM_CHECK_EQ(storage_file_write(f, "on", 2), 2);
            storage_file_free(f);
            // No folders are made for the assets alias.
            SIM_CHECK_EQ(storage_common_mkdir(storage, "/assets/fonts"), FSE_NOT_EXIST);
            // mkdir makes one level at a time, so the parent comes first, then the thread's own
            // folder through the alias, then fonts inside it.
            SIM_CHECK_EQ(storage_common_mkdir(storage, "/ext/apps_assets"), FSE_OK);
            SIM_CHECK_EQ(storage_common_mkdir(storage, "/assets"), FSE_OK);
            SIM_CHECK_EQ(storage_common_mkdir(storage, "/assets/fonts"), FSE_OK);
        });
        storage_sim_join(app);
        FileInfo info = {};
        SIM_CHECK(storage_common_stat(storage, "/ext/apps_data/upd/settings.txt", &info) == FSE_OK && info.size == 2);
        SIM_CHECK(storage_common_stat(storage, "/ext/apps_assets/upd/fonts", &info) == FSE_OK && file_info_is_dir(&info));
        // The Init thread's own data folder is another one.
        SIM_CHECK_EQ(storage_common_stat(storage, "/data/settings.txt", nullptr), FSE_NOT_EXIST);

        // The backup is read but never changed.
        File* f = storage_file_alloc(storage);
        SIM_CHECK(storage_file_open(f, "/bkp/recovery/cal.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        char text[32] = {};
        // The read asks for 32 bytes and gets the 19 in the file. The zeroed rest of the array
        // ends the string for strcmp.
        SIM_CHECK(storage_file_read(f, text, sizeof(text)) == 19 && strcmp(text, "factory calibration") == 0);
        SIM_CHECK(storage_file_eof(f));
        SIM_CHECK(storage_file_write(f, "x", 1) == 0 && storage_file_get_error(f) == FSE_DENIED);
        SIM_CHECK(!storage_file_truncate(f) && storage_file_get_error(f) == FSE_DENIED);
        storage_file_free(f);
        // The first two rows ask for write access. The other three ask only to read, but with a
        // mode that may create or empty a file, and that is enough for a refusal, even for
        // FSOM_OPEN_ALWAYS on a file that exists.
        struct {
            FS_AccessMode access;
            FS_OpenMode mode;
        } denied[] = {{FSAM_WRITE, FSOM_OPEN_EXISTING}, {FSAM_READ_WRITE, FSOM_OPEN_ALWAYS},
                      {FSAM_READ, FSOM_CREATE_ALWAYS}, {FSAM_READ, FSOM_CREATE_NEW}, {FSAM_READ, FSOM_OPEN_ALWAYS}};
        for(auto& c : denied) {
            // The missing path must give FSE_DENIED as well, even with FSOM_OPEN_EXISTING, so the
            // read-only rule takes precedence over whether the file is there.
            for(const char* path : {"/bkp/recovery/cal.bin", "/bkp/new.bin"}) {
                f = storage_file_alloc(storage);
                SIM_CHECK(!storage_file_open(f, path, c.access, c.mode));
                SIM_CHECK_EQ(storage_file_get_error(f), FSE_DENIED);
                storage_file_free(f);
            }
        }
        SIM_CHECK_EQ(storage_common_remove(storage, "/bkp/recovery/cal.bin"), FSE_DENIED);
        SIM_CHECK_EQ(storage_common_mkdir(storage, "/bkp/dir"), FSE_DENIED);
        // After all the refused calls the file still has its 19 bytes, and the next check shows
        // that no open created new.bin on the way.
        SIM_CHECK(storage_common_stat(storage, "/bkp/recovery/cal.bin", &info) == FSE_OK && info.size == 19);
        SIM_CHECK_EQ(storage_common_stat(storage, "/bkp/new.bin", nullptr), FSE_NOT_EXIST);

        // Open modes on /ext.
        f = storage_file_alloc(storage);
        SIM_CHECK(!storage_file_open(f, "/ext/missing", FSAM_READ, FSOM_OPEN_EXISTING));
        SIM_CHECK_EQ(storage_file_get_error(f), FSE_NOT_EXIST);
        storage_file_free(f);
        f = storage_file_alloc(storage);
        SIM_CHECK(!storage_file_open(f, "/ext/apps_data/upd/settings.txt", FSAM_WRITE, FSOM_CREATE_NEW));
        SIM_CHECK_EQ(storage_file_get_error(f), FSE_EXIST);
        storage_file_free(f);
        f = storage_file_alloc(storage);
        SIM_CHECK(storage_file_open(f, "/ext/apps_data/upd/settings.txt", FSAM_WRITE, FSOM_OPEN_APPEND));
        // Append starts at the end of "on", position 2, and two more bytes make the size 4. The &&
        // order matters, since the size is right only after the write.
        SIM_CHECK(storage_file_tell(f) == 2 && storage_file_write(f, "ff", 2) == 2 && storage_file_size(f) == 4);
        // With true the offset counts from the start of the file. Truncation cuts at the current
        // position, so seeking to 1 leaves one byte of the four.
        SIM_CHECK(storage_file_seek(f, 1, true) && storage_file_truncate(f) && storage_file_size(f) == 1);
        storage_file_free(f);
    });
}

TEST_F(StorageApiTest, LongTransfersAreCutIntoChunks) {
    run([](Storage* storage, SdCard*) {
        std::vector<uint8_t> data = storage_test_pattern(200000, 3);
        File* f = storage_file_alloc(storage);
        SIM_CHECK(storage_file_open(f, "/ext/big.bin", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        SIM_CHECK_EQ(storage_file_write(f, data.data(), 0), 0);
        SIM_CHECK_EQ(storage_file_write(f, data.data(), data.size()), data.size());
        SIM_CHECK_EQ(storage_file_size(f), data.size());
        // The write left the position at the end, so the handle must go back to 0 before it can
        // read its own data.
        SIM_CHECK(storage_file_seek(f, 0, true));
        std::vector<uint8_t> back(data.size());
        SIM_CHECK_EQ(storage_file_read(f, back.data(), back.size()), back.size());
        SIM_CHECK_EQ(back, data);
        // Forward seeks from the current position; a read past the end comes back short.
        SIM_CHECK(storage_file_seek(f, 100000, true) && storage_file_seek(f, 70000, false));
        // 100000 from the start plus 70000 from there gives 170000; with false the offset is added
        // to the current position.
        SIM_CHECK_EQ(storage_file_tell(f), 170000);
        std::vector<uint8_t> tail(150000);
        // Only 200000 - 170000 = 30000 bytes are left of the 150000 asked for. Reaching the end is
        // not an error, so the next line expects FSE_OK along with eof.
        SIM_CHECK_EQ(storage_file_read(f, tail.data(), tail.size()), 30000);
        SIM_CHECK(storage_file_get_error(f) == FSE_OK && storage_file_eof(f));
        SIM_CHECK(memcmp(tail.data(), data.data() + 170000, 30000) == 0);
        SIM_CHECK_EQ(storage_file_read(f, tail.data(), 0), 0);
        storage_file_free(f);
    });
}

TEST_F(StorageApiTest, PathHelpers) {
    run([](Storage* storage, SdCard*) {
        SIM_CHECK(storage_simply_mkpath(storage, "/ext/a/b/c"));
        FileInfo info = {};
        for(const char* p : {"/ext/a", "/ext/a/b", "/ext/a/b/c"})
            SIM_CHECK(storage_common_stat(storage, p, &info) == FSE_OK && file_info_is_dir(&info));
        // Folders that already exist count as success, for mkpath here and for mkdir on the next
        // line, so callers may repeat either call.
        SIM_CHECK(storage_simply_mkpath(storage, "/ext/a/b/c"));
        SIM_CHECK(storage_simply_mkdir(storage, "/ext/a"));
        SIM_CHECK(!storage_simply_mkpath(storage, "/nowhere/a"));
        // The path exists but is a folder, and storage_file_exists answers true for files only.
        SIM_CHECK(!storage_file_exists(storage, "/ext/a"));
        SIM_CHECK(!storage_file_exists(storage, "/ext/a/none"));

        SIM_CHECK(storage_simply_mkdir(storage, "/ext/d"));
        VelkString* name = velk_string_alloc();
        // Each call overwrites the shared name string, so the result is returned as a copy. The
        // limit applies to the name without its extension.
        auto next = [&](uint8_t max_len) {
            storage_get_next_filename(storage, "/ext/d", "log", ".txt", name, max_len);
            return std::string(velk_string_get_cstr(name));
        };
        // FSOM_CREATE_NEW fails on an existing file, so touch also proves that the name suggested
        // just before was really free.
        auto touch = [&](const char* path) {
            File* f = storage_file_alloc(storage);
            SIM_CHECK(storage_file_open(f, path, FSAM_WRITE, FSOM_CREATE_NEW));
            storage_file_free(f);
            SIM_CHECK(storage_file_exists(storage, path));
        };
        SIM_CHECK(next(255) == "log" && next(3) == "log");
        touch("/ext/d/log.txt");
        // With log.txt taken the next free name is "log1". Its four characters do not fit a limit
        // of 3, so the plain "log" comes back although that file exists: a caller with a tight
        // limit cannot take the result as unused.
        SIM_CHECK(next(255) == "log1" && next(3) == "log");
        touch("/ext/d/log1.txt");
        SIM_CHECK(next(255) == "log2" && next(3) == "log");
        velk_string_free(name);
    });
}

TEST_F(StorageApiTest, DirectoryReadToItsEnd) {
    run([](Storage* storage, SdCard*) {
        SIM_CHECK(storage_simply_mkpath(storage, "/ext/list/sub"));
        // The names are in sorted order because got is sorted before the comparison; the order in
        // which the directory returns them does not matter. The loop creates the first two, and
        // "sub" already exists from mkpath.
        std::vector<std::string> want = {"a long file name.txt", "b.bin", "sub"};
        for(size_t i = 0; i < 2; i++) {
            File* f = storage_file_alloc(storage);
            SIM_CHECK(storage_file_open(f, ("/ext/list/" + want[i]).c_str(), FSAM_WRITE, FSOM_CREATE_NEW));
            // The file at index i gets i + 1 bytes, so b.bin at index 1 has the size 2 that is
            // checked during the listing.
            SIM_CHECK_EQ(storage_file_write(f, "12345", i + 1), i + 1);
            storage_file_free(f);
        }
        File* dir = storage_file_alloc(storage);
        SIM_CHECK(storage_dir_open(dir, "/ext/list"));
        SIM_CHECK(storage_file_is_dir(dir));
        for(int pass = 0; pass < 2; pass++) {
            std::vector<std::string> got;
            FileInfo info;
            char name[64];
            while(storage_dir_read(dir, &info, name, sizeof(name))) {
                got.push_back(name);
                SIM_CHECK_EQ(file_info_is_dir(&info), (got.back() == "sub"));
                if(got.back() == "b.bin") SIM_CHECK_EQ(info.size, 2);
            }
            // The end of the listing is reported as false with FSE_NOT_EXIST and an empty name, so
            // a caller has to look at the error to tell the end from a real failure.
            SIM_CHECK_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
            SIM_CHECK_EQ(name[0], 0);
            std::sort(got.begin(), got.end());
            SIM_CHECK_EQ(got, want);
            // A second listing after the directory is opened again.
            SIM_CHECK(storage_dir_close(dir));
            SIM_CHECK(storage_dir_open(dir, "/ext/list"));
        }
        // A short name buffer gets a terminated prefix.
        char small[4];
        // Four bytes hold three characters and the terminator. The length is 3 whichever entry
        // comes first, since the shortest name, "sub", has exactly three characters. The info
        // pointer may be null.
        SIM_CHECK(storage_dir_read(dir, nullptr, small, sizeof(small)) && strlen(small) == 3);
        storage_file_free(dir);
        // The assignment inside the call keeps the new handle in dir, so its error can be read and
        // the handle freed afterwards.
        SIM_CHECK(!storage_dir_open(dir = storage_file_alloc(storage), "/ext/none"));
        SIM_CHECK_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        storage_file_free(dir);
    });
}

// A file left open for writing: the power service's shutdown makes storage sync it.
TEST_F(StorageApiTest, ShutdownSyncsFilesOpenForWriting) {
    std::vector<uint8_t> data = storage_test_pattern(70000, 11);
    // The pass without shutdown is the control: it shows that the data is incomplete when nothing
    // syncs it, so the full file in the second pass must come from the shutdown.
    for(bool shutdown : {false, true}) {
        // SetUp has already made this image, hence --force. A new card also keeps open.bin of the
        // first pass from satisfying the second.
        ASSERT_EQ(sd("create " + image_ + " --size 320M --force"), 0);
        run([&](Storage* storage, SdCard*) {
            File* f = storage_file_alloc(storage);
            SIM_CHECK(storage_file_open(f, "/ext/open.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            SIM_CHECK_EQ(storage_file_write(f, data.data(), data.size()), data.size());
            File* r = storage_file_alloc(storage);
            // FSOM_OPEN_ALWAYS creates the missing file even for reading, so a handle without
            // write access is open during the shutdown too.
            SIM_CHECK(storage_file_open(r, "/ext/reader.bin", FSAM_READ, FSOM_OPEN_ALWAYS));
            if(shutdown) power_off((Power*)velk_record_open(RECORD_POWER));
            // The run ends here, as the device would power off: nothing is closed.
        });
        std::string out;
        std::string host = dir_ + "/open.bin";
        // Removes the copy fetched in the first pass, so the content read below can only come from
        // this one.
        std::filesystem::remove(host);
        ASSERT_EQ(sd("get " + image_ + " /ext/open.bin " + host), 0);
        std::string got = storage_test_slurp(host);
        if(shutdown) {
            EXPECT_EQ(got, std::string(data.begin(), data.end()));
            EXPECT_NE(output_.find("[I][StorageProcessing] \033[0mStorage shutdown done\r\n"), std::string::npos);
        } else {
            EXPECT_LT(got.size(), data.size()); // without the sync the entry still has the old size
        }
    }
}

TEST_F(StorageApiTest, FilesWrittenFromSeveralThreadsReadBackWithTheOutsideTools) {
    const int kThreads = 3;
    run([&](Storage* storage, SdCard*) {
        std::vector<StorageSimThread> threads;
        for(int t = 0; t < kThreads; t++) {
            // t is captured by value because the thread may run after the loop has moved on to the
            // next number.
            threads.push_back(storage_sim_spawn("Writer", "wr", [storage, t] {
                std::string dir = "/ext/out/t" + std::to_string(t);
                // All the writers share the parent /ext/out. mkpath accepts folders that exist, so
                // it does not matter which thread creates it first.
                SIM_CHECK(storage_simply_mkpath(storage, dir.c_str()));
                for(int i = 0; i < 3; i++) {
                    // Size and seed differ for each file, so data that landed in the wrong file
                    // would show. Thread 2 with i = 1 writes 30000 + 70000 + 2 = 100002 bytes from
                    // seed 21. The check after the run repeats this formula, and both must change
                    // together.
                    std::vector<uint8_t> data = storage_test_pattern(30000 + 70000 * i + t, t * 10 + i);
                    File* f = storage_file_alloc(storage);
                    std::string path = dir + "/file" + std::to_string(i) + ".bin";
                    SIM_CHECK(storage_file_open(f, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS));
                    // Written in pieces of different sizes so the threads' requests interleave.
                    size_t at = 0, piece = 1000 + 777 * t;
                    while(at < data.size()) {
                        // The last piece is whatever remains. Thread 1 writes its 30001-byte file
                        // as 16 pieces of 1777 and one of 1569.
                        size_t n = std::min(piece, data.size() - at);
                        SIM_CHECK_EQ(storage_file_write(f, data.data() + at, n), n);
                        at += n;
                        velk_thread_yield();
                    }
                    storage_file_free(f);
                }
            }));
        }
        // The body must not return before the writers finish: the run ends with it, and files
        // still open would be left unsynced.
        for(auto& t : threads) storage_sim_join(t);
    });
    ASSERT_EQ(sd("get " + image_ + " /ext/out " + dir_ + "/out"), 0);
    for(int t = 0; t < kThreads; t++)
        for(int i = 0; i < 3; i++) {
            std::vector<uint8_t> data = storage_test_pattern(30000 + 70000 * i + t, t * 10 + i);
            std::string got = storage_test_slurp(dir_ + "/out/t" + std::to_string(t) + "/file" + std::to_string(i) + ".bin");
            EXPECT_EQ(got, std::string(data.begin(), data.end())) << t << " " << i;
        }
    // Both partitions pass the outside checker: cut them out of the card by the MBR.
    std::string mbr = storage_test_slurp(image_).substr(0, 512);
    for(int part = 0; part < 2; part++) {
        uint32_t start, count;
        // The MBR's partition table starts at byte 446 with 16 bytes per entry; the first sector
        // is at offset 8 and the sector count at offset 12. For the second partition that gives
        // bytes 470 and 474. memcpy is used because these offsets are not aligned for a uint32_t,
        // and the values are little-endian, like the host is taken to be.
        memcpy(&start, mbr.data() + 446 + 16 * part + 8, 4);
        memcpy(&count, mbr.data() + 446 + 16 * part + 12, 4);
        std::string vol = dir_ + "/part" + std::to_string(part) + ".img";
        std::string out;
        // The block size of 512 makes skip and count take the MBR's sector numbers directly.
        // conv=sparse leaves zero blocks as holes, so the copy of a mostly empty partition takes
        // little disk space.
        ASSERT_EQ(storage_test_shell("dd if=" + image_ + " of=" + vol + " bs=512 skip=" + std::to_string(start) +
                                         " count=" + std::to_string(count) + " conv=sparse status=none",
                                     &out),
                  0)
            << out;
        // With -n the checker repairs nothing, so exit code 0 means the volume was consistent just
        // as the storage code left it.
        EXPECT_EQ(storage_test_shell("fsck.exfat -n " + vol, &out), 0) << out;
        std::filesystem::remove(vol);
    }
}

} // namespace
