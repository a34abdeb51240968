/*
 * Serves byte vectors to LVGL as files, captures LVGL's log, and assembles animation files for
 * tests. Tests put bytes into a map by path; the drive callbacks find them there and count open
 * handles, so a test can tell whether everything was closed. Log messages collect in one string
 * until a test takes them. The animation builder works apart from the drive and returns plain
 * bytes, whose header fields can be made to disagree with the content.
 */
#include "imgfiles_support.h"

#include <cstring>

namespace {

// Points into the file map and owns no bytes. Adding other files leaves the pointer valid, but an
// entry must not be erased while it is open.
struct MemFile {
    const std::vector<uint8_t>* data;
    uint32_t pos;
};

// LVGL keeps a pointer to the registered driver, so it must have static lifetime.
lv_fs_drv_t memfs_drv;
int memfs_open = 0;
std::string lv_log_text;

void* memfs_open_cb(lv_fs_drv_t*, const char* path, lv_fs_mode_t mode) {
    auto& files = imgfiles_memfs_files();
    auto it = files.find(path);
    if(it == files.end() || mode != LV_FS_MODE_RD) return nullptr;
    memfs_open++;
    return new MemFile{&it->second, 0};
}
lv_fs_res_t memfs_close_cb(lv_fs_drv_t*, void* f) {
    memfs_open--;
    delete static_cast<MemFile*>(f);
    return LV_FS_RES_OK;
}
lv_fs_res_t memfs_read_cb(lv_fs_drv_t*, void* fp, void* buf, uint32_t btr, uint32_t* br) {
    MemFile* f = static_cast<MemFile*>(fp);
    uint32_t size = (uint32_t)f->data->size();
    // At or past the end this reads 0 bytes, and the test also keeps size - pos from wrapping. A
    // short read still returns OK: asking 12 bytes of a 5-byte file gives 5, and the caller must
    // look at the count.
    uint32_t n = f->pos >= size ? 0 : std::min(btr, size - f->pos);
    if(n) std::memcpy(buf, f->data->data() + f->pos, n);
    f->pos += n;
    *br = n;
    return LV_FS_RES_OK;
}
lv_fs_res_t memfs_seek_cb(lv_fs_drv_t*, void* fp, uint32_t pos, lv_fs_whence_t whence) {
    MemFile* f = static_cast<MemFile*>(fp);
    uint32_t size = (uint32_t)f->data->size();
    // SET and CUR may move past the end, which the read handles. Otherwise pos counts back from
    // the end: 4 in a 10-byte file gives 6, and more than the size gives 0.
    if(whence == LV_FS_SEEK_SET) f->pos = pos;
    else if(whence == LV_FS_SEEK_CUR) f->pos += pos;
    else f->pos = pos > size ? 0 : size - pos;
    return LV_FS_RES_OK;
}
lv_fs_res_t memfs_tell_cb(lv_fs_drv_t*, void* fp, uint32_t* pos) {
    *pos = static_cast<MemFile*>(fp)->pos;
    return LV_FS_RES_OK;
}
void lv_log_cb(lv_log_level_t, const char* buf) { lv_log_text += buf; }

void put_u16(std::vector<uint8_t>* out, uint32_t v) {
    out->push_back((uint8_t)v);
    out->push_back((uint8_t)(v >> 8));
}
void put_u32(std::vector<uint8_t>* out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

} // namespace

std::map<std::string, std::vector<uint8_t>>& imgfiles_memfs_files() {
    static std::map<std::string, std::vector<uint8_t>> files;
    return files;
}

void imgfiles_memfs_register() {
    lv_fs_drv_init(&memfs_drv);
    memfs_drv.letter = LV_FS_DEFAULT_DRIVE_LETTER;
    memfs_drv.cache_size = 64; // small, so reads cross the cache
    memfs_drv.open_cb = memfs_open_cb;
    memfs_drv.close_cb = memfs_close_cb;
    memfs_drv.read_cb = memfs_read_cb;
    memfs_drv.seek_cb = memfs_seek_cb;
    memfs_drv.tell_cb = memfs_tell_cb;
    lv_fs_drv_register(&memfs_drv);
    lv_log_register_print_cb(lv_log_cb);
}

int imgfiles_memfs_open_count() { return memfs_open; }

std::string imgfiles_lv_log_take() {
    std::string s;
    // The swap empties the shared text, so the next call returns only later messages.
    s.swap(lv_log_text);
    return s;
}

// A negative pixel_length stores the real pixel count; other values are written as given, cut to
// 16 bits. The mask is not checked against mask_bits.
std::vector<uint8_t> AnimBuilder::frame(uint8_t joint, uint16_t mask_bits,
                                        const std::vector<uint8_t>& mask,
                                        const std::vector<uint8_t>& pixels, int pixel_length) {
    std::vector<uint8_t> f;
    f.push_back(joint);
    put_u16(&f, mask_bits);
    put_u16(&f, pixel_length < 0 ? (uint32_t)pixels.size() : (uint32_t)pixel_length);
    f.insert(f.end(), mask.begin(), mask.end());
    f.insert(f.end(), pixels.begin(), pixels.end());
    return f;
}

std::vector<uint8_t> AnimBuilder::build() const {
    std::vector<Section> secs = sections;
    if(secs.empty()) secs.push_back({0, (uint32_t)frames.size() - 1, -1, "default"});
    size_t slen = 0;
    for(const Section& s : secs) slen += 13 + s.name.size();
    // Must come before the frame offsets are computed, since they start after the section chunk
    // that is really written.
    if(use_sections_override) slen = sections_chunk_override.size();
    std::vector<size_t> offs;
    size_t flen = 0;
    for(const auto& f : frames) {
        // Offsets count from the start of the file, whose header is 34 bytes. With only the
        // "default" section (13 + 7 = 20 bytes) the first frame is at 54; if it is 8 bytes long,
        // the next is at 62.
        offs.push_back(34 + slen + flen);
        flen += f.size();
    }
    std::vector<uint8_t> out = {'b', 'i', 'c', 'y', 'c', 'l', 'e', '1'};
    out.push_back(flags);
    out.push_back(width);
    out.push_back(height);
    out.push_back(color_format);
    put_u16(&out, max_mask_length);
    put_u16(&out, max_pixel_length);
    out.push_back(fps);
    out.push_back(0);
    // Here and in the next three fields a negative member means the real value, and any other is
    // written unchanged.
    put_u32(&out, sections_length < 0 ? (uint32_t)slen : (uint32_t)sections_length);
    put_u32(&out, frames_length < 0 ? (uint32_t)flen : (uint32_t)frames_length);
    put_u32(&out, section_count < 0 ? (uint32_t)secs.size() : (uint32_t)section_count);
    put_u32(&out, frame_count < 0 ? (uint32_t)frames.size() : (uint32_t)frame_count);
    if(use_sections_override) {
        out.insert(out.end(), sections_chunk_override.begin(), sections_chunk_override.end());
    } else {
        for(const Section& s : secs) {
            put_u32(&out, s.start);
            put_u32(&out, s.end);
            // Without an explicit offset, a section gets that of its start frame, or 0 if there is
            // no such frame.
            put_u32(&out, s.frame_offs < 0 ? (uint32_t)(s.start < offs.size() ? offs[s.start] : 0) :
                                             (uint32_t)s.frame_offs);
            out.insert(out.end(), s.name.begin(), s.name.end());
            out.push_back(0);
        }
    }
    for(const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}
