// image.h - the image job: decode one image, optionally downscale, encode it by format name.
//
// Everything here runs on the calling job's thread and keeps no state between calls. Log tag
// "MarlowQuintImage" (the libjpeg-interface JPEG encoder uses "MarlowQuintJpegli").
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Result codes of compress_image --------------------------------------------------------
enum ImageResult : int32_t {
  IMAGE_OK = 0,
  // The input or the output descriptor is negative.
  IMAGE_ERROR_INVALID_FD = -1,
  // Reading the input failed or gave no bytes.
  IMAGE_ERROR_READ = -2,
  // No decoder accepted the input (also: an image too large to hold).
  IMAGE_ERROR_UNSUPPORTED_FORMAT = -3,
  // The requested encoder and its fallback failed, or the format names no encoder.
  IMAGE_ERROR_ENCODE = -4,
  // Writing the output failed.
  IMAGE_ERROR_WRITE = -5,
  // The cancel flag was seen at a step boundary or inside the read or write loop.
  IMAGE_ERROR_CANCELED = -125,
};

// ---- The job ----------------------------------------------------------------------------
// Reads the whole input descriptor, decodes JPEG/PNG/WebP/AVIF, scales down to maxLongSide
// (0: no resize), encodes by format name and writes the output descriptor. The caller keeps
// both descriptors (the job works on duplicates, which share their offsets). Progress goes to
// listener through env; the output stays untouched until writing starts, and writing rewinds
// and truncates it. Returns an ImageResult. Never throws.
[[nodiscard]] int32_t compress_image(JNIEnv* env, int inFd, int outFd,
                                     const std::string& mimeHint, const std::string& format,
                                     int quality, int maxLongSide, bool extreme,
                                     jobject listener);

// Reads fd (through a duplicate, from offset 0 when it can seek) to its end, appending to out.
// True when the end was reached and at least one byte read; false on a negative fd, a failed
// dup, a read error other than EINTR, an empty input or a cancel seen before a read.
[[nodiscard]] bool read_fd_fully(int fd, std::vector<uint8_t>& out);
// Rewinds and truncates fd (through a duplicate; both only logged when unsupported), writes
// all of data and fsyncs. False on a negative fd, empty data, a failed dup, a write error
// other than EINTR, a zero-byte write or a cancel seen before a write.
[[nodiscard]] bool write_fd_fully(int fd, const std::vector<uint8_t>& data);

// ---- The image in memory ------------------------------------------------------------------
// A PNG chunk as read: 4 type bytes and a NUL, the data without length and CRC.
struct PngChunk {
  char type[5] = {0, 0, 0, 0, 0};
  std::vector<uint8_t> data;
};

// The colour description that travels from the input to the output; everything else the
// input carried (the rest of Exif, XMP, text) is dropped on purpose.
struct ImageColour {
  // A whole ICC profile that passed icc_profile_is_sound, or empty.
  std::vector<uint8_t> icc;
  // gAMA, cHRM, sRGB and cICP of a PNG input, in file order; written only into PNG outputs.
  std::vector<PngChunk> png_chunks;
};

// 8-bit RGBA, not premultiplied, rows top to bottom without gaps; once decoded, width and
// height are at least 1 and rgba holds exactly width * height * 4 bytes.
struct DecodedImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
  // The Exif orientation (1..8) the single decoders found and decode_input_rgba applies; 1
  // once the pixels stand as they are to be shown.
  uint8_t orientation = 1;
  ImageColour colour{};
};

// max(lo, min(hi, value)).
[[nodiscard]] int clamp_int(int value, int lo, int hi);

// The largest image any step accepts (the libraries' own caps are about the same).
constexpr uint64_t kMaxImagePixels = uint64_t{1} << 27;

// The one checked size of width * height * channels: true with *bytes set when both sides
// are positive, the pixel count is at most kMaxImagePixels and the byte count fits size_t.
// Every pixel buffer is sized through it, so no count wraps on 32-bit.
[[nodiscard]] bool image_byte_count(int64_t width, int64_t height, unsigned channels,
                                    size_t* bytes);

// ---- Decoding ---------------------------------------------------------------------------
// Decodes input into out: first the decoders whose magic bytes match (JPEG, PNG, WebP,
// AVIF), then those the lower-cased MIME hint names, then the rest; the first success wins.
// False when every decoder failed (logged). out may be partly changed on failure. On success
// the pixels stand upright (apply_orientation) and out.colour holds what the input carried.
[[nodiscard]] bool decode_input_rgba(const std::vector<uint8_t>& input,
                                     const std::string& mimeHint, DecodedImage& out);

// Magic tests on the start of the file.
[[nodiscard]] bool starts_with_bytes(const std::vector<uint8_t>& input, const uint8_t* pattern,
                                     size_t n);
[[nodiscard]] bool is_jpeg(const std::vector<uint8_t>& input);
[[nodiscard]] bool is_png(const std::vector<uint8_t>& input);
[[nodiscard]] bool is_webp(const std::vector<uint8_t>& input);
// An "ftyp" box in the first 64 bytes with brand avif, avis, mif1 or msf1.
[[nodiscard]] bool is_avif(const std::vector<uint8_t>& input);

// The single decoders; each returns true with out set whole, or false (out may be changed).
// On success they also set out.orientation and out.colour from the file's metadata (the
// pixels are still as stored).
// decode_jpeg tries TurboJPEG RGBA with flags 0, accurate and fast DCT, then TurboJPEG RGB,
// then decode_jpeg_libjpeg, whose result is final.
[[nodiscard]] bool decode_jpeg(const std::vector<uint8_t>& input, DecodedImage& out);
[[nodiscard]] bool decode_jpeg_libjpeg(const std::vector<uint8_t>& input, DecodedImage& out);
// decode_png skips damaged ancillary chunks (png_skip_damaged_chunks) and, when LodePNG
// refuses the image data, tries again without the bytes after their zlib stream
// (png_trim_image_data); the metadata come from the bytes that decoded.
[[nodiscard]] bool decode_png(const std::vector<uint8_t>& input, DecodedImage& out);
[[nodiscard]] bool decode_webp(const std::vector<uint8_t>& input, DecodedImage& out);
// libavif's YUV-to-RGB conversion, monochrome included, with the range expansion the file's
// range flag asks for; deeper samples are converted to 8 bits; padded rows are packed. The
// orientation comes from the irot and imir properties.
[[nodiscard]] bool decode_avif(const std::vector<uint8_t>& input, DecodedImage& out);

// ---- Damaged PNGs -------------------------------------------------------------------------
// The PNG decoder reads a file as libpng does by default: an ancillary chunk that is damaged
// or out of place is skipped (its information is lost), and bytes after the end of the image
// data's zlib stream are ignored. Damage to a critical chunk is left for LodePNG to refuse.
// Both passes read only inside the given bytes, log one warning line for what they drop, and
// throw only std::bad_alloc.

// A copy of png without each ancillary chunk that a reader skips: one with a wrong CRC; a
// colour chunk (gAMA, cHRM, sRGB, iCCP, sBIT, cICP) after PLTE or IDAT; tRNS or bKGD after
// IDAT or before a palette image's PLTE; a second tRNS or iCCP; a chunk whose content is
// invalid: a gAMA outside 16..625000000, a cHRM whose values span no gamut, an sRGB intent
// above 3, an iCCP whose zlib stream is broken, unfinished or followed by bytes or whose
// profile is unsound or for another colour type, a tRNS longer than the palette or on a type
// with alpha, a bKGD naming no palette entry, a size that does not fit the type. False, out
// untouched, when nothing is skipped, or when the file is no sequence of whole chunks from
// IHDR to IEND (the decoder then refuses it as it is).
[[nodiscard]] bool png_skip_damaged_chunks(const std::vector<uint8_t>& png,
                                           std::vector<uint8_t>* out);
// A copy of png whose image data end where their zlib stream ends: the IDAT in which the
// stream ends is cut after it and later IDATs are dropped. True only when zlib finds the
// stream whole (its Adler-32 included), every IDAT CRC holds and bytes did follow the stream;
// false, out untouched, otherwise (including a stream that would inflate past 8 bytes a
// pixel).
[[nodiscard]] bool png_trim_image_data(const std::vector<uint8_t>& png,
                                       std::vector<uint8_t>* out);

// ---- Orientation and colour metadata ------------------------------------------------------
// None of these fails the job: what cannot be read soundly is ignored, what cannot be written
// is left out. All of them read only inside the given bytes (counts and offsets are checked
// in 64 bits) and throw only std::bad_alloc.

// The largest ICC profile carried; larger ones are dropped.
constexpr size_t kMaxIccBytes = size_t{4} << 20;

// The Orientation (TIFF tag 0x0112, a SHORT in IFD0) of an Exif block, which may start with
// "Exif\0\0" or straight at the TIFF header ("II*\0" or "MM\0*"): 1..8, or 0 when the block
// is malformed, has no such tag or holds another value.
[[nodiscard]] uint8_t exif_orientation(const uint8_t* data, size_t size);
// True for a profile of 132 bytes to kMaxIccBytes whose header states its own size, carries
// the "acsp" signature and whose tag table fits.
[[nodiscard]] bool icc_profile_is_sound(const std::vector<uint8_t>& icc);
// True when the profile's header names RGB as its colour space.
[[nodiscard]] bool icc_describes_rgb(const std::vector<uint8_t>& icc);
// The profile in an iCCP chunk's data (a name of 1..79 bytes, its NUL, method 0, a zlib
// stream that ends with the data), inflated; empty when any part is unsound or the profile
// is larger than kMaxIccBytes.
[[nodiscard]] std::vector<uint8_t> png_iccp_profile(const uint8_t* data, size_t size);
// The Exif orientation that shows an AVIF as its irot (angle quarter turns anti-clockwise)
// and then imir (mode 0 exchanges top and bottom, 1 left and right) properties would.
[[nodiscard]] uint8_t avif_transform_orientation(bool rotated, unsigned angle, bool mirrored,
                                                 unsigned mode);

// The readers set *orientation to 1 when no sound Exif orientation is found, and keep only a
// sound profile for RGB or grey pixels (a CMYK one no longer describes the decoded pixels).
// JPEG: the first APP1 "Exif\0\0" and the APP2 "ICC_PROFILE" markers, joined in sequence
// order (a missing or repeated number or disagreeing counts drop the profile).
void read_jpeg_metadata(const std::vector<uint8_t>& jpeg, uint8_t* orientation,
                        std::vector<uint8_t>* icc);
// PNG: the first eXIf, and before the image data the first iCCP and of gAMA, cHRM, sRGB and
// cICP the first of each with its proper length.
void read_png_metadata(const std::vector<uint8_t>& png, uint8_t* orientation,
                       ImageColour* colour);
// WebP: the first EXIF and ICCP chunks of the RIFF container.
void read_webp_metadata(const std::vector<uint8_t>& webp, uint8_t* orientation,
                        std::vector<uint8_t>* icc);
// AVIF: the profile libavif read from the colour property.
void keep_avif_profile(const uint8_t* data, size_t size, std::vector<uint8_t>* icc);

// Turns and mirrors the pixels as image.orientation says (5..8 exchange width and height)
// and sets it to 1; a record that is not a whole image is left as it is.
void apply_orientation(DecodedImage& image);

// Writers into encoded files; each returns true when it changed the file. JPEG: an RGB
// profile as APP2 markers of at most 65,519 profile bytes, after SOI and a JFIF APP0.
[[nodiscard]] bool jpeg_insert_icc(const std::vector<uint8_t>& icc, std::vector<uint8_t>* jpeg);
// PNG: the colour chunks and, unless the file has one, an iCCP whose profile matches the
// colour type (grey profiles for grey types, RGB ones for the rest), after IHDR.
[[nodiscard]] bool png_insert_colour(const ImageColour& colour, std::vector<uint8_t>* png);
// WebP: an RGB profile as ICCP, which makes the file the extended format.
[[nodiscard]] bool webp_insert_icc(const std::vector<uint8_t>& icc, std::vector<uint8_t>* webp);

// ---- Downscaling --------------------------------------------------------------------------
// Nearest-neighbour downscale so that the longer side becomes maxLongSide, aspect kept as
// whole pixels allow (llround, at least 1); a copy when 0 < maxLongSide < longer side does
// not hold or the image is empty. Never scales up. The colour description is copied along.
// Throws only std::bad_alloc.
[[nodiscard]] DecodedImage resize_to_max_side(const DecodedImage& image, int maxLongSide);
// True when resize_to_max_side would resample rather than copy.
[[nodiscard]] bool resize_is_due(const DecodedImage& image, int maxLongSide);

// ---- Encoders ---------------------------------------------------------------------------
// Shared contract: the image is only read; on success *out holds the whole encoded file, on
// failure *out is as found; library buffers are copied out and released at once; quality is
// clamped to 1..100 again; no cancel poll, no progress. Throw only std::bad_alloc.

// Lower-cases format (ASCII only) and runs the encoder of that exact name: "jpeg", "jpg",
// "jpegli" (libjpeg interface, TurboJPEG as fallback), "png_lossy" (palette PNG, lossless PNG
// as fallback), "png", "png_lossless", "webp_lossless", "webp", "avif". Any other name:
// false, nothing logged, out untouched. image.colour goes into the result in the format's
// own way (jpeg_insert_icc, png_insert_colour, webp_insert_icc, AVIF's ICC property); an
// image without one gives exactly the encoder's bytes.
[[nodiscard]] bool encode_image(const DecodedImage& image, const std::string& format,
                                int32_t quality, bool extreme_png, std::vector<uint8_t>* out);

// Progressive, optimised Huffman, 4:2:0 JPEG through the libjpeg interface; alpha ignored.
// False for a null pointer or a size <= 0 (silently) or a library error (logged).
[[nodiscard]] bool encode_jpeg_jpegli(const uint8_t* rgba, int32_t width, int32_t height,
                                      int32_t quality, std::vector<uint8_t>* out);
// max(1, min(100, quality)), the JPEG encoder's own clamp.
[[nodiscard]] int32_t clamp_quality(int32_t quality);
// One TurboJPEG call: 4:2:0, fast DCT. Silent on failure.
[[nodiscard]] bool encode_jpeg_turbo(const DecodedImage& image, int32_t quality,
                                     std::vector<uint8_t>* out);

// Palette PNG (libimagequant, quality range max(0, q - 25)..q) written by LodePNG, then
// png_insert_colour and optimize_png at preset 4 (6 when extreme_png). False when
// quantisation fails.
[[nodiscard]] bool encode_png_lossy(const DecodedImage& image, int32_t quality,
                                    std::vector<uint8_t>* out, bool extreme_png);
// LodePNG's automatic lossless PNG (never grey when image.colour.icc is an RGB profile, which
// LodePNG then writes as iCCP), then png_insert_colour and optimize_png at preset 3 (6 when
// extreme_png).
[[nodiscard]] bool encode_png_lossless(const DecodedImage& image, std::vector<uint8_t>* out,
                                       bool extreme_png);
// Lossy WebP at quality, or lossless WebP (quality unused).
[[nodiscard]] bool encode_webp(const DecodedImage& image, int32_t quality, bool lossless,
                               std::vector<uint8_t>* out);
// 8-bit 4:4:4 AVIF at quality, speed 6, with image.colour.icc when it is an RGB profile.
[[nodiscard]] bool encode_avif(const DecodedImage& image, int32_t quality,
                               std::vector<uint8_t>* out);

// ---- PNG optimisation stage ---------------------------------------------------------------
// Runs the lossless optimiser at preset with safe chunk stripping and keeps its result, or
// png itself when the optimiser fails; with extreme_png the Zopfli rewrite is then kept when
// shorter. Always true; *out holds the PNG to deliver.
[[nodiscard]] bool optimize_png(const std::vector<uint8_t>& png, std::vector<uint8_t>* out,
                                uint8_t preset, bool extreme_png);

// ---- PNG image-data rewrite with Zopfli -----------------------------------------------------

// Rebuilds png with all IDAT data inflated and recompressed by Zopfli into one IDAT at the
// place of the first; other chunks are copied in order up to IEND with fresh CRCs; stored
// CRCs are not checked; whatever follows IEND is dropped. True with *out replaced; false
// (out untouched) for a bad signature, a chunk overrunning the input, no image data, a zlib
// stream zlib rejects or a Zopfli failure. Any thread.
[[nodiscard]] bool rezopfli_png_idat(const std::vector<uint8_t>& png, std::vector<uint8_t>* out);
// Inflates one zlib stream, appending to *out; true when it ended and gave bytes.
[[nodiscard]] bool inflate_zlib(const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
// Zopfli (15 iterations, block splitting) into one zlib stream replacing *out.
[[nodiscard]] bool zopfli_zlib_compress(const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
// Appends length, the 4 type bytes, data and the CRC-32 of type and data.
void append_png_chunk(std::vector<uint8_t>* out, const char* type,
                      const std::vector<uint8_t>& data);
// Appends value most significant byte first.
void append_u32_be(std::vector<uint8_t>* out, uint32_t value);
// The big-endian value of p[0..3].
[[nodiscard]] uint32_t load_u32_be(const uint8_t* p);

// ---- PNG codec wrappers (C linkage, no exception crosses them) ----------------------------
extern "C" {
enum PngCodecResult : int32_t {
  PNG_CODEC_OK = 0,
  // A null pointer, a zero input length or a zero width or height; outputs untouched.
  PNG_CODEC_ERROR_ARGUMENT = -1,
  // Any positive value is LodePNG's own error number; outputs then hold null and zeros.
};

// LodePNG decode of any PNG to 8-bit RGBA. On 0, *out_rgba (width * height * 4 bytes, from
// the C allocator) belongs to the caller, who releases it with png_buffer_free.
[[nodiscard]] int32_t png_decode_rgba(const uint8_t* data, size_t size, uint8_t** out_rgba,
                                      unsigned* out_width, unsigned* out_height);
// LodePNG encode of 8-bit RGBA with its automatic colour type. On 0, *out_png belongs to the
// caller (png_buffer_free).
[[nodiscard]] int32_t png_encode_rgba(const uint8_t* rgba, unsigned width, unsigned height,
                                      uint8_t** out_png, size_t* out_size);
// free(buffer); null does nothing.
void png_buffer_free(void* buffer);
}
