/*
 * Walks the lines of a resource manifest in both directions and turns each usable line into the
 * reader's single entry. The next and previous calls find a line's bounds with byte_at, copy it
 * with load_line and classify it with parse_line, passing over lines that give no entry. They
 * share two offsets: position, where the forward walk goes on, and last_start, where the backward
 * walk begins. A source must be attached before entries can be read, and the returned entry is
 * overwritten as soon as another line is parsed.
 */
#include <lib/toolbox/update_lib/resources/manifest_i.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <lib/toolbox/hex.h>
#include <lib/toolbox/strint.h>
#include <string.h>

// Two hex digits a byte, so 32 characters for the 16-byte hash.
#define RESOURCE_MANIFEST_HASH_DIGITS (RESOURCE_MANIFEST_HASH_SIZE * 2)

// What a line means for the walk: Skip goes on to the neighbouring line, Entry returns the parsed
// result, and Stop ends the call with NULL although more lines may follow.
typedef enum {
    LineParseSkip,
    LineParseEntry,
    LineParseStop,
} LineParse;

ResourceManifestReader* resource_manifest_reader_alloc_state(void) {
    ResourceManifestReader* reader = (ResourceManifestReader*)velk_malloc(sizeof(ResourceManifestReader));
    reader->linebuf = velk_string_alloc();
    reader->entry.name = velk_string_alloc();
    return reader;
}

// The UpdateReader struct is copied, so the caller's variable may be a local one, but whatever it
// points to must stay valid during the walk. The window is emptied because its bytes belong to the
// previous source.
void resource_manifest_reader_attach(ResourceManifestReader* reader, const UpdateReader* source) {
    reader->source = *source;
    reader->is_open = true;
    reader->window_size = 0;
    reader->window_start = 0;
    resource_manifest_rewind(reader);
}

void resource_manifest_reader_free(ResourceManifestReader* reader) {
    velk_assert(reader);
    // The release hook runs first, while the reader is still whole, since it takes the file handle
    // out of it.
    if(reader->release) reader->release(reader);
    velk_string_free(reader->linebuf);
    velk_string_free(reader->entry.name);
    velk_free(reader);
}

ResourceManifestReader* resource_manifest_reader_alloc_reader(const UpdateReader* source) {
    velk_check(source);
    ResourceManifestReader* reader = resource_manifest_reader_alloc_state();
    resource_manifest_reader_attach(reader, source);
    return reader;
}

// With last_start at 0 too, a previous call straight after a rewind finds nothing before it and
// returns NULL.
void resource_manifest_rewind(ResourceManifestReader* reader) {
    velk_assert(reader);
    reader->position = 0;
    reader->last_start = 0;
}

// A reader that is not open counts as empty, which makes a next call end without touching the
// source.
static uint64_t source_size(ResourceManifestReader* reader) {
    return reader->is_open ? update_reader_size(&reader->source) : 0;
}

// The byte at `pos` (< size) through the window; a window is loaded around `pos` leaning in the
// direction of the walk. -1 when the file cannot be read there.
static int byte_at(ResourceManifestReader* reader, uint64_t pos, bool backwards) {
    if(pos < reader->window_start || pos >= reader->window_start + reader->window_size) {
        uint64_t start = pos;
        // Going backwards, the window ends at `pos`, so the bytes asked for next are already
        // loaded. For pos 200 it starts at 200 - 127 = 73 and covers 73 to 200; for pos 50 it
        // starts at 0, which also keeps the subtraction from wrapping.
        if(backwards) start = pos >= RESOURCE_MANIFEST_WINDOW - 1 ? pos - (RESOURCE_MANIFEST_WINDOW - 1) : 0;
        // Emptied before the seek: if that fails, no later call can take old bytes for the
        // contents of the new position.
        reader->window_size = 0;
        if(!update_reader_seek(&reader->source, start)) return -1;
        size_t got = 0;
        // A read may deliver less than was asked for, so it is repeated until the window is full
        // or nothing more comes.
        while(got < RESOURCE_MANIFEST_WINDOW) {
            size_t n = update_reader_read(&reader->source, reader->window + got, RESOURCE_MANIFEST_WINDOW - got);
            if(n == 0) break;
            got += n;
        }
        reader->window_start = start;
        reader->window_size = got;
        if(pos >= start + got) return -1;
    }
    return reader->window[pos - reader->window_start];
}

// Copies [start, end) into the line buffer; a line longer than the limit leaves it empty (a line
// that is skipped), so the file's content never decides how much of the heap the reader takes.
static bool load_line(ResourceManifestReader* reader, uint64_t start, uint64_t end) {
    velk_string_reset(reader->linebuf);
    // A line of exactly 4160 bytes is still loaded. A longer one returns true with an empty
    // buffer, which parse_line skips; false is kept for read errors.
    if(end - start > RESOURCE_MANIFEST_MAX_LINE) return true;
    for(uint64_t p = start; p < end; p++) {
        int c = byte_at(reader, p, false);
        if(c < 0) return false;
        velk_string_push_back(reader->linebuf, (char)c);
    }
    return true;
}

// A name that would leave the resource volume ("..", as a whole path segment).
static bool name_escapes(const char* name) {
    const char* p = name;
    while(*p) {
        const char* seg_end = p;
        while(*seg_end && *seg_end != '/' && *seg_end != '\\') seg_end++;
        if(seg_end - p == 2 && p[0] == '.' && p[1] == '.') return true;
        // At the last segment `p` stays on the terminator instead of stepping over it, which ends
        // the loop.
        p = *seg_end ? seg_end + 1 : seg_end;
    }
    return false;
}

static LineParse parse_line(ResourceManifestReader* reader) {
    ResourceManifestEntry* entry = &reader->entry;
    // The entry is cleared before anything is parsed, and its type is set only once a line is
    // accepted, so a skipped line leaves the type Unknown.
    entry->type = ResourceManifestEntryTypeUnknown;
    velk_string_reset(entry->name);
    entry->size = 0;
    memset(entry->hash, 0, sizeof(entry->hash));

    // Trimming removes the carriage return of CRLF files, and also blanks at either end of the
    // line.
    velk_string_trim(reader->linebuf, " \t\r\n");
    const char* line = velk_string_get_cstr(reader->linebuf);
    const size_t length = velk_string_size(reader->linebuf);
    if(length == 0) return LineParseSkip;
    // The payload starts after the kind letter and its separator. A line of one character gets the
    // empty string at its terminator, so nothing past the end is read.
    const char* rest = length >= 2 ? line + 2 : line + length;

    switch(line[0]) {
    case 'V':
        entry->type = ResourceManifestEntryTypeVersion;
        velk_string_set_str(entry->name, rest);
        return LineParseEntry;
    case 'T':
        entry->type = ResourceManifestEntryTypeTimestamp;
        velk_string_set_str(entry->name, rest);
        return LineParseEntry;
    case 'D':
        if(name_escapes(rest)) return LineParseSkip;
        entry->type = ResourceManifestEntryTypeDirectory;
        velk_string_set_str(entry->name, rest);
        return LineParseEntry;
    case 'F': {
        const char* colon = strchr(rest, ':');
        // The first colon must come exactly 32 characters after "F:", which guarantees that the
        // copy below stays within the line and fills `digits` up to its terminator.
        if(!colon || colon - rest != RESOURCE_MANIFEST_HASH_DIGITS) return LineParseSkip;
        char digits[RESOURCE_MANIFEST_HASH_DIGITS + 1];
        memcpy(digits, rest, RESOURCE_MANIFEST_HASH_DIGITS);
        digits[RESOURCE_MANIFEST_HASH_DIGITS] = '\0';
        hex_chars_to_uint8(digits, entry->hash);
        char* end = NULL;
        uint32_t size = 0;
        // An unreadable size ends the walk, unlike the other malformed lines, which are just
        // skipped.
        if(strint_to_uint32(colon + 1, &end, &size, 10) != StrintParseNoError) return LineParseStop;
        // The search starts where the size ended, so only the first colon there separates and
        // later ones stay in the name. "10:dir/a:b" gives size 10 and name "dir/a:b".
        const char* name_colon = strchr(end, ':');
        const char* name = name_colon ? name_colon + 1 : "";
        if(name_escapes(name)) return LineParseSkip;
        entry->type = ResourceManifestEntryTypeFile;
        entry->size = size;
        velk_string_set_str(entry->name, name);
        return LineParseEntry;
    }
    default:
        return LineParseSkip;
    }
}

// For the 8-byte file "V:1\nD:a\n" the first call reads bytes 0 to 2 and sets position 4 and
// last_start 0; the second sets 8 and 4. The third finds no more lines, sets both to 8 and returns
// NULL, from where a previous call gives "D:a" again.
ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader) {
    velk_assert(reader);
    const uint64_t size = source_size(reader);
    while(reader->position < size) {
        const uint64_t start = reader->position;
        uint64_t end = start;
        int c = 0;
        while(end < size && (c = byte_at(reader, end, false)) != '\n') {
            if(c < 0) break;
            end++;
        }
        if(c < 0 || !load_line(reader, start, end)) break;
        // Moved past the line feed before parsing, so a skipped line is not read again. A last
        // line without a line feed ends at `size`.
        reader->position = end < size ? end + 1 : size;
        LineParse parsed = parse_line(reader);
        if(parsed == LineParseEntry) {
            reader->last_start = start;
            return &reader->entry;
        }
        if(parsed == LineParseStop) return NULL;
    }
    // A read error arrives here as well and looks to the caller like the end of the file.
    reader->position = size;
    reader->last_start = size;
    return NULL;
}

// Neither offset changes until an entry is found, so a NULL result leaves the walk where it was.
// On success position is set just behind the returned line, and a following next call gives the
// entry after it, not the same one.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader) {
    velk_assert(reader);
    const uint64_t size = source_size(reader);
    uint64_t line_end = reader->last_start;
    while(line_end > 0) {
        // [start, end) is the line that ends just before `line_end`, its line feed excluded.
        uint64_t end = line_end;
        int c = byte_at(reader, end - 1, true);
        if(c < 0) return NULL;
        // The last line may lack its line feed, so one is dropped only when it is there.
        if(c == '\n') end--;
        uint64_t start = end;
        while(start > 0) {
            c = byte_at(reader, start - 1, true);
            if(c < 0) return NULL;
            if(c == '\n') break;
            start--;
        }
        if(!load_line(reader, start, end)) return NULL;
        LineParse parsed = parse_line(reader);
        if(parsed == LineParseEntry) {
            reader->last_start = start;
            reader->position = end < size ? end + 1 : size;
            return &reader->entry;
        }
        if(parsed == LineParseStop) return NULL;
        line_end = start;
    }
    return NULL;
}
