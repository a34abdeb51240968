// An in-memory file system behind the update loaders' file source, for the parser tests.
#pragma once

#include <lib/toolbox/update_lib/update_reader.h>

#include <cstring>
#include <map>
#include <string>

// Serves files from a map of strings through the callback table the update loaders read from.
// Opening a path points mem_ at that string's bytes and resets the position, and the reader
// callbacks then work on mem_ alone. One file is open at a time, and its map entry must not be
// changed or removed while it is being read. The error text of an open stays until the next open,
// even after a close.
class PackMemFiles {
public:
    std::map<std::string, std::string> files;
    // Paths whose open fails with a storage error other than "not exist".
    std::map<std::string, std::string> broken;

    PackMemFiles() {
        source_.open = [](void* c, const char* path) { return self(c)->open(path); };
        source_.close = [](void* c) { self(c)->open_ = false; };
        source_.is_open = [](void* c) { return self(c)->open_; };
        source_.failed = [](void* c) { return !self(c)->error_.empty(); };
        source_.error_text = [](void* c) { return self(c)->error_.empty() ? "OK" : self(c)->error_.c_str(); };
        source_.context = this;
        source_.reader.context = &mem_;
        source_.reader.read = [](void* c, void* b, size_t n) {
            UpdateMemoryReader* m = static_cast<UpdateMemoryReader*>(c);
            size_t left = m->size - m->position;
            // A read past the end is cut short, so it returns fewer bytes than asked for and 0 at
            // the end.
            if(n > left) n = left;
            std::memcpy(b, m->data + m->position, n);
            m->position += n;
            return n;
        };
        source_.reader.seek = [](void* c, uint64_t off) {
            UpdateMemoryReader* m = static_cast<UpdateMemoryReader*>(c);
            if(off > m->size) return false;
            m->position = off;
            return true;
        };
        source_.reader.tell = [](void* c) { return (uint64_t) static_cast<UpdateMemoryReader*>(c)->position; };
        source_.reader.size = [](void* c) { return (uint64_t) static_cast<UpdateMemoryReader*>(c)->size; };
    }
    // The table holds pointers to this object and its mem_, so a copy would still work on the
    // original.
    PackMemFiles(const PackMemFiles&) = delete;
    const UpdateFileSource* source() const { return &source_; }
    bool is_open() const { return open_; }

private:
    static PackMemFiles* self(void* c) { return static_cast<PackMemFiles*>(c); }
    bool open(const char* path) {
        // Like the storage, a failed open still leaves the handle to be closed.
        open_ = true;
        error_.clear();
        auto b = broken.find(path);
        // Broken paths are looked up first and win over an entry in files. Their text must not be
        // empty, because an empty error_ counts as no error.
        if(b != broken.end()) {
            error_ = b->second;
            return false;
        }
        auto it = files.find(path);
        if(it == files.end()) {
            error_ = "file/dir not exist";
            return false;
        }
        mem_ = {reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size(), 0};
        return true;
    }
    UpdateFileSource source_{};
    UpdateMemoryReader mem_{};
    bool open_ = false;
    std::string error_;
};
