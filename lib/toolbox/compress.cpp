/*
 * Decompresses a gzip or heatshrink stream that is pulled through the caller's read callback. The
 * alloc function picks an operations table by type, and the public calls check their pointers and
 * forward through that table. Both back ends read compressed bytes into decode_buffer and feed
 * them to their library until the request is filled or the stream ends. Seek is built on read, so
 * position moves only forward; going back takes a reset, after which the callback must deliver the
 * stream from its first byte again. Reads, seeks and resets all change the same decoder state.
 */
#include <lib/toolbox/compress.h>

#include <core/check.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <lib/lzss/lzss_decoder.h>
#include <string.h>
#include <zlib.h>

#define TAG "Compress"

#define COMPRESS_GZIP_BUFFER_SIZE 8192
#define COMPRESS_GZIP_SEEK_CHUNK 1024
#define COMPRESS_GZIP_WINDOW_BITS 31 // 32 KiB window, gzip wrapper required

// The two tables below are initialised by position, so a new or moved entry here must be matched
// in both.
typedef struct {
    void (*free)(CompressStreamDecoder* decoder);
    ssize_t (*read)(CompressStreamDecoder* decoder, uint8_t* data_out, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
} CompressStreamDecoderOps;

// The ops pointer also tells which union member is live: each table's functions touch only their
// own member, and ops is set once at allocation.
struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    union {
        struct {
            LzssDecoder* decoder;
            size_t stream_position;
            // Set once the callback returns 0, after which it is not called again until a reset.
            bool source_exhausted;
        } heatshrink;
        struct {
            z_stream stream;
            bool is_eof;
        } gzip;
    };
    size_t decode_buffer_size;
    // Number of staged bytes at the front of decode_buffer that the heatshrink decoder has not
    // taken yet. The gzip side tracks its unread input in stream.next_in and stream.avail_in
    // instead.
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

// Heatshrink

static void compress_heatshrink_free(CompressStreamDecoder* decoder) {
    lzss_decoder_free(decoder->heatshrink.decoder);
    velk_free(decoder->decode_buffer);
    velk_free(decoder);
}

// Moves staged bytes into the library decoder, keeping the unsunk rest at the front.
static bool compress_heatshrink_sink_staged(CompressStreamDecoder* decoder) {
    size_t sunk_total = 0;
    while(sunk_total < decoder->decode_buffer_position) {
        size_t sunk = 0;
        LzssSinkResult result = lzss_decoder_sink(
            decoder->heatshrink.decoder, decoder->decode_buffer + sunk_total,
            decoder->decode_buffer_position - sunk_total, &sunk);
        // Full is not a failure: the rest waits until polling has made room. With 100 bytes staged
        // and 60 taken, the last 40 move to the front and decode_buffer_position becomes 40.
        if(result == LzssSinkResultFull) break;
        if(result != LzssSinkResultOk) return false;
        sunk_total += sunk;
    }
    // The source and destination ranges can overlap, which memcpy does not allow.
    memmove(decoder->decode_buffer, decoder->decode_buffer + sunk_total, decoder->decode_buffer_position - sunk_total);
    decoder->decode_buffer_position -= sunk_total;
    return true;
}

static ssize_t compress_heatshrink_read(CompressStreamDecoder* decoder, uint8_t* data_out, size_t size) {
    size_t produced = 0;
    while(produced < size) {
        size_t polled = 0;
        LzssPollResult poll =
            lzss_decoder_poll(decoder->heatshrink.decoder, data_out + produced, size - produced, &polled);
        if(poll < 0) return -1;
        produced += polled;
        // More means output is still pending, so no input is fetched yet; if the request is
        // already full, the loop condition ends it here.
        if(poll == LzssPollResultMore) continue;

        // The decoder needs input.
        const bool had_staged = decoder->decode_buffer_position > 0;
        bool got_input = false;
        // New input is appended behind the staged bytes, and only when there is room. A zero-sized
        // request to the callback would return 0 and be taken for the end of the input.
        if(!decoder->heatshrink.source_exhausted && decoder->decode_buffer_position < decoder->decode_buffer_size) {
            ssize_t got = decoder->read_cb(
                decoder->read_context, decoder->decode_buffer + decoder->decode_buffer_position,
                decoder->decode_buffer_size - decoder->decode_buffer_position);
            if(got < 0) return -1;
            if(got == 0) {
                decoder->heatshrink.source_exhausted = true;
            } else {
                decoder->decode_buffer_position += (size_t)got;
                got_input = true;
            }
        }
        if(!compress_heatshrink_sink_staged(decoder)) return -1;
        // Bytes that were staged before this round count as progress even without new input,
        // because sinking them can let the next poll produce output. A request that was filled
        // exactly is not an error either.
        if(!got_input && !had_staged && produced < size) {
            // Nothing more can come: the stream ended before the request was full.
            return -1;
        }
    }
    // Advances only when the whole request was served, so a failed read leaves the reported
    // position unchanged.
    decoder->heatshrink.stream_position += size;
    return (ssize_t)size;
}

static bool compress_heatshrink_seek(CompressStreamDecoder* decoder, size_t position) {
    // Decoded output is not kept, so a target behind the current position stops at this check
    // instead of returning false.
    velk_check(position >= decoder->heatshrink.stream_position);
    if(position == decoder->heatshrink.stream_position) return true;
    uint8_t* scratch = (uint8_t*)velk_malloc(decoder->decode_buffer_size);
    bool ok = true;
    while(decoder->heatshrink.stream_position < position) {
        size_t left = position - decoder->heatshrink.stream_position;
        // The scratch block is as large as decode_buffer, so a long skip needs no more memory than
        // that. With a 512-byte buffer, skipping 1200 bytes reads 512, 512 and 176.
        size_t chunk = left < decoder->decode_buffer_size ? left : decoder->decode_buffer_size;
        if(compress_heatshrink_read(decoder, scratch, chunk) < 0) {
            ok = false;
            break;
        }
    }
    velk_free(scratch);
    return ok;
}

static size_t compress_heatshrink_tell(CompressStreamDecoder* decoder) {
    return decoder->heatshrink.stream_position;
}

static bool compress_heatshrink_reset(CompressStreamDecoder* decoder) {
    lzss_decoder_reset(decoder->heatshrink.decoder);
    decoder->heatshrink.stream_position = 0;
    decoder->heatshrink.source_exhausted = false;
    // Staged bytes belong to the old position and would otherwise be decoded ahead of the rewound
    // input.
    decoder->decode_buffer_position = 0;
    return true;
}

static const CompressStreamDecoderOps compress_heatshrink_ops = {
    compress_heatshrink_free, compress_heatshrink_read, compress_heatshrink_seek,
    compress_heatshrink_tell, compress_heatshrink_reset,
};

// Gzip

static voidpf compress_zlib_alloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    // Together with compress_zlib_free this keeps zlib's internal state and window on the core
    // heap.
    return velk_calloc(items, size);
}

static void compress_zlib_free(voidpf opaque, voidpf address) {
    (void)opaque;
    velk_free(address);
}

static bool compress_gzip_init_stream(CompressStreamDecoder* decoder) {
    // inflateInit2 reads next_in, avail_in and the allocator fields, so they must be set before
    // it. Zero avail_in also makes the first read go to the callback, and drops unread input on a
    // reset.
    memset(&decoder->gzip.stream, 0, sizeof(z_stream));
    decoder->gzip.stream.zalloc = compress_zlib_alloc;
    decoder->gzip.stream.zfree = compress_zlib_free;
    decoder->gzip.is_eof = false;
    decoder->decode_buffer_position = 0;
    int result = inflateInit2(&decoder->gzip.stream, COMPRESS_GZIP_WINDOW_BITS);
    if(result != Z_OK) {
        VELK_LOG_E(TAG, "inflateInit2 returned %d", result);
        return false;
    }
    return true;
}

static void compress_gzip_free(CompressStreamDecoder* decoder) {
    // Must come before the decoder is freed: the stream, with the zfree pointer that releases
    // zlib's state, lies inside it.
    inflateEnd(&decoder->gzip.stream);
    velk_free(decoder->decode_buffer);
    velk_free(decoder);
}

static ssize_t compress_gzip_read(CompressStreamDecoder* decoder, uint8_t* data_out, size_t size) {
    z_stream* stream = &decoder->gzip.stream;
    // zlib counts in 32-bit units; larger requests are served in parts.
    size_t done = 0;
    while(done < size) {
        size_t part = size - done;
        // avail_out is a uInt, so a larger size would be cut off by the cast. A 2.5 GiB request
        // runs as 1, 1 and 0.5 GiB.
        if(part > 0x40000000u) part = 0x40000000u;
        stream->next_out = data_out + done;
        stream->avail_out = (uInt)part;
        bool stop = false;
        while(stream->avail_out > 0) {
            // Refill only when zlib has used up its input, since next_in points into decode_buffer
            // and a refill overwrites it from the start.
            if(stream->avail_in == 0 && !decoder->gzip.is_eof) {
                ssize_t got = decoder->read_cb(decoder->read_context, decoder->decode_buffer, decoder->decode_buffer_size);
                if(got < 0) {
                    VELK_LOG_E(TAG, "gz_read: read_cb failed with %ld", (long)got);
                    return -1;
                }
                if(got == 0) {
                    decoder->gzip.is_eof = true;
                } else {
                    stream->next_in = decoder->decode_buffer;
                    stream->avail_in = (uInt)got;
                }
            }
            // Also called after the input has ended, because zlib may still hold output that did
            // not fit earlier.
            int result = inflate(stream, Z_NO_FLUSH);
            // Z_BUF_ERROR means no progress was possible. Like the end of the stream, it ends the
            // request with the bytes produced so far rather than with -1.
            if(result == Z_STREAM_END || result == Z_BUF_ERROR) {
                stop = true;
                break;
            }
            if(result != Z_OK) {
                VELK_LOG_E(TAG, "gz_read: inflate returned %d (%s)", result, stream->msg ? stream->msg : "no message");
                return -1;
            }
            if(decoder->gzip.is_eof && stream->avail_in == 0) {
                stop = true;
                break;
            }
        }
        // avail_out now holds the unfilled part of this round, so a round of 1000 bytes that
        // stopped with 300 left adds 700.
        done += part - stream->avail_out;
        if(stop) break;
    }
    return (ssize_t)done;
}

static size_t compress_gzip_tell(CompressStreamDecoder* decoder) {
    // zlib counts the output itself, and the count restarts at 0 when compress_gzip_init_stream
    // sets up the stream again.
    return (size_t)decoder->gzip.stream.total_out;
}

static bool compress_gzip_seek(CompressStreamDecoder* decoder, size_t position) {
    velk_check(position >= compress_gzip_tell(decoder));
    if(position == compress_gzip_tell(decoder)) return true;
    uint8_t* scratch = (uint8_t*)velk_malloc(COMPRESS_GZIP_SEEK_CHUNK);
    velk_check(scratch);
    bool ok = true;
    while(compress_gzip_tell(decoder) < position) {
        size_t left = position - compress_gzip_tell(decoder);
        // Skipping 3000 bytes reads 1024, 1024 and 952. A short count is fine, as the remainder is
        // worked out anew from total_out each time.
        ssize_t got = compress_gzip_read(decoder, scratch, left < COMPRESS_GZIP_SEEK_CHUNK ? left : COMPRESS_GZIP_SEEK_CHUNK);
        // No output means the stream ended before the target; without this exit the loop would
        // never finish.
        if(got == 0) {
            VELK_LOG_E(TAG, "gz_read error");
            ok = false;
            break;
        }
        if(got < 0) {
            ok = false;
            break;
        }
    }
    velk_free(scratch);
    return ok;
}

static bool compress_gzip_reset(CompressStreamDecoder* decoder) {
    // Releases the old inflate state first, since the init function clears the stream and would
    // lose the only pointer to it.
    inflateEnd(&decoder->gzip.stream);
    return compress_gzip_init_stream(decoder);
}

static const CompressStreamDecoderOps compress_gzip_ops = {
    compress_gzip_free, compress_gzip_read, compress_gzip_seek, compress_gzip_tell, compress_gzip_reset,
};

// Common

CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type,
    const void* config,
    CompressIoCallback read_cb,
    void* read_context) {
    velk_check(read_cb);
    if(type == CompressTypeHeatshrink) {
        velk_check(config);
        const CompressConfigHeatshrink* hs = (const CompressConfigHeatshrink*)config;
        // The decoder takes 8-bit sizes, and the casts alone would let a window of 0x108 pass as
        // 8. The comparisons with 0xFF refuse such values.
        if(!lzss_decoder_params_valid(hs->input_buffer_sz, (uint8_t)hs->window_sz2, (uint8_t)hs->lookahead_sz2) ||
           hs->window_sz2 > 0xFF || hs->lookahead_sz2 > 0xFF) {
            VELK_LOG_E(TAG, "Invalid heatshrink parameters: window %u, lookahead %u", hs->window_sz2, hs->lookahead_sz2);
            return NULL;
        }
        // source_exhausted and decode_buffer_position are not set below; they start as false and 0
        // through the heap's zero fill.
        CompressStreamDecoder* decoder = (CompressStreamDecoder*)velk_malloc(sizeof(CompressStreamDecoder));
        decoder->ops = &compress_heatshrink_ops;
        decoder->heatshrink.decoder =
            lzss_decoder_alloc(hs->input_buffer_sz, (uint8_t)hs->window_sz2, (uint8_t)hs->lookahead_sz2);
        decoder->heatshrink.stream_position = 0;
        decoder->decode_buffer_size = hs->input_buffer_sz;
        decoder->decode_buffer = (uint8_t*)velk_malloc(hs->input_buffer_sz);
        decoder->read_cb = read_cb;
        decoder->read_context = read_context;
        return decoder;
    }
    if(type == CompressTypeGzip) {
        CompressStreamDecoder* decoder = (CompressStreamDecoder*)velk_malloc(sizeof(CompressStreamDecoder));
        decoder->ops = &compress_gzip_ops;
        decoder->decode_buffer_size = COMPRESS_GZIP_BUFFER_SIZE;
        decoder->decode_buffer = (uint8_t*)velk_malloc(COMPRESS_GZIP_BUFFER_SIZE);
        decoder->read_cb = read_cb;
        decoder->read_context = read_context;
        if(!compress_gzip_init_stream(decoder)) {
            velk_free(decoder->decode_buffer);
            velk_free(decoder);
            return NULL;
        }
        return decoder;
    }
    velk_crash("Unimplemented");
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    velk_check(decoder);
    // The back end releases the decoder itself too, so the pointer is dead after this call.
    decoder->ops->free(decoder);
}

ssize_t compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* data_out, size_t size) {
    velk_check(decoder);
    velk_check(data_out);
    return decoder->ops->read(decoder, data_out, size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    velk_check(decoder);
    return decoder->ops->seek(decoder, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder) {
    velk_check(decoder);
    return decoder->ops->tell(decoder);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* decoder) {
    velk_check(decoder);
    return decoder->ops->reset(decoder);
}
