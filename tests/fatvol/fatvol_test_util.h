// Helpers of the volume library tests: scratch folders, outside tools, and a volume over an
// image file mounted as "0:".
#pragma once

#include <lib/fatvol/fatvol.h>
#include <lib/fatvol/host/fatvol_image.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fatvol_test {

// The lambda runs once per process, so all scratch files of a run share one folder. mkdtemp
// rewrites the X's in place and needs a writable array; if it fails, files go straight into /tmp.
inline std::string scratch_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/fatvol-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

inline std::string scratch(const std::string& name) { return scratch_dir() + "/" + name; }

struct CommandResult {
    int status;
    std::string output;
};

// Runs a shell command, output and errors together.
inline CommandResult run(const std::string& cmd) {
    CommandResult r{-1, ""};
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if(!p) return r;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    // A shell killed by a signal reports -1, like a failed popen; no exit code (0 to 255) can be
    // mistaken for it.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool have_tool(const std::string& name) { return run("command -v " + name).status == 0; }

// An image file attached as drive 0 and mounted as "0:" (whole drive or partition part).
class Volume {
public:
    // ASSERT macros cannot be used in a constructor, so a failed open is only recorded as a test
    // failure and leaves image_ null.
    Volume(const std::string& path, bool punch_zero = false) : path_(path) {
        FatvolImageOptions o;
        o.punch_zero = punch_zero;
        std::string e;
        image_ = fatvol_image_open(path.c_str(), o, &e);
        EXPECT_NE(image_, nullptr) << e;
        if(image_) fatvol_image_attach(image_, 0);
    }
    // The order matters: unmount while the image is still attached, then detach, then close.
    // VolToPart is global, so it goes back to partitions 1 and 2 of drive 0 for the next test.
    ~Volume() {
        unmount();
        fatvol_image_attach(nullptr, 0);
        fatvol_image_close(image_);
        VolToPart[0] = {0, 1};
        VolToPart[1] = {0, 2};
    }
    FRESULT mount(BYTE part = 0) {
        // Must come before f_mount, which looks the volume up here. Option 1 mounts at once, so a
        // bad volume shows in the return value.
        VolToPart[0] = {0, part};
        return f_mount(&fs_, "0:", 1);
    }
    void unmount() { f_mount(nullptr, "0:", 0); }
    FatvolImage* image() { return image_; }
    FATFS* fs() { return &fs_; }

private:
    std::string path_;
    FatvolImage* image_ = nullptr;
    FATFS fs_;
};

// The same size and seed give the same bytes, so a test can rebuild the expected content instead
// of keeping it.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for(auto& b : v) b = (uint8_t)rng();
    return v;
}

inline FRESULT write_file(const std::string& path, const std::vector<uint8_t>& data, BYTE mode = FA_WRITE | FA_CREATE_ALWAYS) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), mode);
    if(r != FR_OK) return r;
    UINT bw = 0;
    r = f_write(&f, data.data(), (UINT)data.size(), &bw);
    // A full volume gives FR_OK with a short count; this turns it into an error. The file is
    // closed either way, and the earlier error wins.
    if(r == FR_OK && bw != data.size()) r = FR_DENIED;
    FRESULT c = f_close(&f);
    return r != FR_OK ? r : c;
}

inline FRESULT read_file(const std::string& path, std::vector<uint8_t>* out) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), FA_READ);
    if(r != FR_OK) return r;
    out->assign((size_t)f_size(&f), 0);
    UINT br = 0;
    r = f_read(&f, out->data(), (UINT)out->size(), &br);
    if(r == FR_OK && br != out->size()) r = FR_INT_ERR;
    FRESULT c = f_close(&f);
    return r != FR_OK ? r : c;
}

// A folder that cannot be opened gives an empty list, just like an empty folder.
inline std::vector<std::string> list(const std::string& path) {
    std::vector<std::string> names;
    DIR d;
    if(f_opendir(&d, path.c_str()) != FR_OK) return names;
    FILINFO fi;
    while(f_readdir(&d, &fi) == FR_OK && fi.fname[0]) names.push_back(fi.fname);
    f_closedir(&d);
    return names;
}

// Makes an image of size bytes with the library's own f_mkfs on the whole drive.
inline void make_volume(const std::string& path, uint64_t size, BYTE opt, DWORD au = 0) {
    std::string e;
    ASSERT_TRUE(fatvol_image_create(path.c_str(), size, &e)) << e;
    Volume v(path);
    // Nothing is mounted here, so the whole drive is selected by hand for f_mkfs.
    VolToPart[0] = {0, 0};
    BYTE work[4096];
    ASSERT_EQ(f_mkfs("0:", opt | FM_SFD, au, work, sizeof(work)), FR_OK);
}

} // namespace fatvol_test
