/*
 * Writes and reads tar archives in memory through libarchive. Writing streams the output through
 * append into the caller's vector, while the two readers work directly on the caller's bytes, one
 * for the first member with its content and one for a list of members without contents. Small
 * wrapper structs free the libarchive handles on every return.
 */
#include "tools/morvane-pack/pack_tar.h"

#include <archive.h>
#include <archive_entry.h>

namespace {

// Write callback for libarchive; context is the output vector given to archive_write_open.
// Returning the full length tells the library that everything was taken, as a smaller count would
// make it send the rest again.
la_ssize_t append(struct archive*, void* context, const void* buffer, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    out->insert(out->end(), p, p + length);
    return la_ssize_t(length);
}

struct ArchiveWriter {
    struct archive* a = archive_write_new();
    ~ArchiveWriter() { archive_write_free(a); }
};

struct ArchiveReader {
    struct archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

} // namespace

bool pack_tar_write(const std::vector<PackTarEntry>& entries, uint64_t mtime, std::vector<uint8_t>& out,
                    std::string& error) {
    out.clear();
    ArchiveWriter w;
    // Plain ustar headers, with a pax extended header only for an entry that needs one.
    archive_write_set_format_pax_restricted(w.a);
    // With these two settings the archive ends on its last 512-byte block; libarchive would
    // otherwise fill it up to a multiple of 10240 bytes.
    archive_write_set_bytes_per_block(w.a, 512);
    archive_write_set_bytes_in_last_block(w.a, 1);
    if(archive_write_open(w.a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
        error = std::string("tar: ") + archive_error_string(w.a);
        return false;
    }
    archive_entry* e = archive_entry_new();
    bool ok = true;
    for(const PackTarEntry& in : entries) {
        // One entry object serves all members, so it is cleared first to keep fields of the
        // previous one from carrying over.
        archive_entry_clear(e);
        archive_entry_set_pathname_utf8(e, in.name.c_str());
        archive_entry_set_filetype(e, in.is_directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, in.is_directory ? 0755 : 0644);
        // The size goes into the header ahead of the data, so it must match what
        // archive_write_data sends next. Mode, owner and time are fixed as well, so nothing of the
        // host's files but name and content reaches the archive.
        archive_entry_set_size(e, in.is_directory ? 0 : la_int64_t(in.data.size()));
        archive_entry_set_mtime(e, time_t(mtime), 0);
        archive_entry_set_uid(e, 0);
        archive_entry_set_gid(e, 0);
        archive_entry_set_uname(e, "root");
        archive_entry_set_gname(e, "root");
        // A libarchive warning is not ARCHIVE_OK either, so it stops the writing too.
        ok = archive_write_header(w.a, e) == ARCHIVE_OK;
        if(ok && !in.is_directory && !in.data.empty())
            ok = archive_write_data(w.a, in.data.data(), in.data.size()) == la_ssize_t(in.data.size());
        if(!ok) {
            error = "tar: " + in.name + ": " + archive_error_string(w.a);
            break;
        }
    }
    archive_entry_free(e);
    // Closing writes the end-of-archive blocks, so a failure here means an incomplete archive even
    // if each member went well.
    if(ok && archive_write_close(w.a) != ARCHIVE_OK) {
        error = std::string("tar: ") + archive_error_string(w.a);
        ok = false;
    }
    return ok;
}

// Returns name and content of the first member. Extended headers in front of it are consumed by
// libarchive and do not count as members. The entry belongs to the reader and is not freed here.
bool pack_tar_first_member(const std::vector<uint8_t>& archive, std::string& name, std::vector<uint8_t>& content,
                           std::string& error) {
    ArchiveReader r;
    archive_read_support_format_tar(r.a);
    archive_entry* e = nullptr;
    if(archive_read_open_memory(r.a, archive.data(), archive.size()) != ARCHIVE_OK ||
       archive_read_next_header(r.a, &e) != ARCHIVE_OK) {
        error = std::string("not a tar archive (") + archive_error_string(r.a) + ")";
        return false;
    }
    // The UTF-8 conversion can fail and give null; the raw name is used then, and an empty one if
    // that is null too.
    const char* path = archive_entry_pathname_utf8(e);
    if(!path) path = archive_entry_pathname(e);
    name = path ? path : "";
    // The header's size is the archive's claim: more than the archive holds is a damaged archive,
    // not an allocation to try.
    la_int64_t size = archive_entry_size(e);
    if(size < 0 || uint64_t(size) > archive.size()) {
        error = "the archive's first member is cut short";
        return false;
    }
    content.resize(size_t(size));
    // An empty member needs no read. A negative result, libarchive's error value, fails the
    // comparison below just like a short read.
    la_ssize_t n = content.empty() ? 0 : archive_read_data(r.a, content.data(), content.size());
    if(n != la_ssize_t(content.size())) {
        error = "the archive's first member is cut short";
        return false;
    }
    return true;
}

// Lists the members in archive order; asking for the next header skips over the data. Any result
// other than ARCHIVE_OK ends the loop, and only a proper end of the archive counts as success. On
// failure out keeps the members read so far.
bool pack_tar_list(const std::vector<uint8_t>& archive, std::vector<PackTarMember>& out, std::string& error) {
    out.clear();
    ArchiveReader r;
    archive_read_support_format_tar(r.a);
    if(archive_read_open_memory(r.a, archive.data(), archive.size()) != ARCHIVE_OK) {
        error = std::string("not a tar archive (") + archive_error_string(r.a) + ")";
        return false;
    }
    archive_entry* e = nullptr;
    int rc;
    while((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname_utf8(e);
        if(!path) path = archive_entry_pathname(e);
        // Directory names can end in a slash, which the loop below strips, so "fonts/" is listed
        // as "fonts".
        PackTarMember m{path ? path : "", archive_entry_filetype(e) == AE_IFDIR, uint64_t(archive_entry_size(e))};
        while(!m.name.empty() && m.name.back() == '/') m.name.pop_back();
        out.push_back(m);
    }
    if(rc != ARCHIVE_EOF) {
        error = std::string("damaged tar archive (") + archive_error_string(r.a) + ")";
        return false;
    }
    return true;
}
