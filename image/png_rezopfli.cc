// png_rezopfli.cc - rebuilds a PNG with its image data recompressed by Zopfli in one IDAT.
#include <zlib.h>
#include <zopfli/zopfli.h>

#include <cstdlib>
#include <cstring>

#include "image/image.h"

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Bytes of output taken per inflate call: a stream of 300000 bytes needs at least three rounds.
constexpr size_t kInflateWindow = 131072;

bool is_type(const PngChunk& chunk, const char* type) {
  return std::memcmp(chunk.type, type, 4) == 0;
}

// The chunks up to IEND, and the joined IDAT data; false when a chunk overruns the input.
bool read_chunks(const std::vector<uint8_t>& png, std::vector<PngChunk>* chunks,
                 std::vector<uint8_t>* idat) {
  size_t pos = sizeof kPngSignature;
  // The caller has already matched the signature, so pos never exceeds the size and the
  // subtraction cannot wrap. Twelve bytes are the smallest chunk: length, type and CRC around no
  // data.
  while (png.size() - pos >= 12) {
    const uint32_t length = load_u32_be(png.data() + pos);
    // Compared against what remains, so no claimed length can wrap the sum.
    if (length > png.size() - pos - 12) return false;
    PngChunk chunk;
    std::memcpy(chunk.type, png.data() + pos + 4, 4);
    const uint8_t* data = png.data() + pos + 8;
    // The stored CRC is neither checked nor kept; append_png_chunk computes a new one.
    chunk.data.assign(data, data + length);
    // A 13-byte IHDR at offset 8 moves pos to 33.
    pos += 12 + static_cast<size_t>(length);
    if (is_type(chunk, "IDAT")) idat->insert(idat->end(), chunk.data.begin(), chunk.data.end());
    const bool end = is_type(chunk, "IEND");
    chunks->push_back(std::move(chunk));
    // Bytes after IEND are not collected, so the rebuilt file lacks them.
    if (end) break;
  }
  return true;
}

}  // namespace

uint32_t load_u32_be(const uint8_t* p) {
  // Each byte is widened before its shift: a promoted int would overflow for a top byte of 0x80 or
  // more. Bytes 00 00 01 00 give 256.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void append_u32_be(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// Exactly four bytes of type are read, so it needs no terminator; PngChunk's type field relies on
// that.
void append_png_chunk(std::vector<uint8_t>* out, const char* type,
                      const std::vector<uint8_t>& data) {
  append_u32_be(out, static_cast<uint32_t>(data.size()));
  // The CRC covers type and data but not the length, so its start is marked after the length is
  // written.
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  // zlib's crc32 takes a 32-bit length: feed large chunks in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  const uint8_t* p = out->data() + start;
  size_t left = out->size() - start;
  while (left > 0) {
    const uInt n = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  append_u32_be(out, static_cast<uint32_t>(crc));
}

// Output is appended to *out, which may hold a partial result when this returns false. Bytes after
// the end of the stream are ignored.
bool inflate_zlib(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  if (in.empty()) return false;
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  stream.next_in = const_cast<Bytef*>(in.data());
  // zlib counts input in 32 bits; larger image data is not something we produce.
  if (in.size() > 0xFFFFFFFFu) return false;
  stream.avail_in = static_cast<uInt>(in.size());
  if (inflateInit_(&stream, "1.3.2", static_cast<int>(sizeof(z_stream))) != Z_OK) return false;
  std::vector<uint8_t> window(kInflateWindow);
  int r = Z_OK;
  try {
    for (;;) {
      stream.next_out = window.data();
      stream.avail_out = static_cast<uInt>(window.size());
      r = inflate(&stream, Z_NO_FLUSH);
      // Truncated input ends here too: once inflate can make no progress it returns Z_BUF_ERROR,
      // and the result is false.
      if (r != Z_OK && r != Z_STREAM_END) break;
      const size_t produced = window.size() - stream.avail_out;
      out->insert(out->end(), window.data(), window.data() + produced);
      if (r == Z_STREAM_END) break;
    }
  } catch (...) {
    // Growing the output can throw; zlib's state has no destructor and must be released first.
    inflateEnd(&stream);
    throw;
  }
  inflateEnd(&stream);
  return r == Z_STREAM_END && !out->empty();
}

bool zopfli_zlib_compress(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  if (in.empty()) return false;
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = 15;
  options.blocksplitting = 1;
  unsigned char* buffer = nullptr;
  size_t size = 0;
  ZopfliCompress(&options, ZOPFLI_FORMAT_ZLIB, in.data(), in.size(), &buffer, &size);
  bool ok = false;
  if (buffer != nullptr && size != 0) {
    try {
      // Zopfli allocates its result with malloc, so it is copied into the vector and freed on both
      // paths.
      out->assign(buffer, buffer + size);
      ok = true;
    } catch (...) {
      std::free(buffer);
      throw;
    }
  }
  std::free(buffer);
  return ok;
}

// The inflated bytes are the still-filtered rows and are recompressed unchanged, so IHDR stays
// valid and the pixels do not change. *out is touched only on success.
bool rezopfli_png_idat(const std::vector<uint8_t>& png, std::vector<uint8_t>* out) {
  if (png.size() < sizeof kPngSignature ||
      std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) != 0) {
    return false;
  }
  std::vector<PngChunk> chunks;
  std::vector<uint8_t> idat;
  if (!read_chunks(png, &chunks, &idat) || idat.empty()) return false;
  std::vector<uint8_t> raw;
  if (!inflate_zlib(idat, &raw)) return false;
  // Swapping with an empty vector gives the memory back before the Zopfli run; clear() would keep
  // the capacity.
  std::vector<uint8_t>().swap(idat);
  std::vector<uint8_t> packed;
  if (!zopfli_zlib_compress(raw, &packed) || packed.empty()) return false;

  std::vector<uint8_t> rebuilt(kPngSignature, kPngSignature + sizeof kPngSignature);
  bool idat_written = false;
  for (const PngChunk& chunk : chunks) {
    if (!is_type(chunk, "IDAT")) {
      append_png_chunk(&rebuilt, chunk.type, chunk.data);
    } else if (!idat_written) {
      // The packed stream takes the place of the first IDAT and later ones are dropped: IHDR,
      // IDAT, IDAT, IEND becomes IHDR, IDAT, IEND.
      append_png_chunk(&rebuilt, "IDAT", packed);
      idat_written = true;
    }
  }
  out->swap(rebuilt);
  return true;
}
