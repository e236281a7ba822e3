// jpegli_encoder.cc - progressive, Huffman-optimised 4:2:0 JPEG through mozjpeg's libjpeg
// interface, whose defaults add trellis quantisation and its own quantisation tables.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/image.h"
#include "image/mozjpeg.h"
#include "platform/android_log.h"

namespace {

constexpr const char* kTag = "MarlowQuintJpegli";

// The error record: pub first, so the library's err pointer also points at the whole record.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf setjmp_buffer;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_encode_error_exit(j_common_ptr cinfo) {
  if (cinfo->err == nullptr) return;
  JpegErrorManager* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  cinfo->err->format_message(cinfo, err->message);
  std::longjmp(err->setjmp_buffer, 1);
}

// Zeroes both records and routes the library's errors to our exit.
void prepare_compress(jpeg_compress_struct* cinfo, JpegErrorManager* jerr) {
  std::memset(cinfo, 0, sizeof *cinfo);
  std::memset(jerr, 0, sizeof *jerr);
  cinfo->err = jpeg_std_error(&jerr->pub);
  jerr->pub.error_exit = jpeg_encode_error_exit;
}

}  // namespace

int32_t clamp_quality(int32_t quality) { return quality < 1 ? 1 : (quality > 100 ? 100 : quality); }


namespace {

// The library run itself, the one frame with a return point.
bool compress_rgba(const uint8_t* rgba, int32_t width, int32_t height, int q, size_t row_bytes,
                   std::vector<uint8_t>* out) {
  // No C++ object with a destructor lives in this frame: longjmp would skip it.
  jpeg_compress_struct cinfo;
  JpegErrorManager jerr;
  prepare_compress(&cinfo, &jerr);
  unsigned char* volatile buffer = nullptr;
  unsigned long volatile size = 0;
  uint8_t* volatile row = nullptr;

  if (setjmp(jerr.setjmp_buffer)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Jpegli encode failed: %s", jerr.message);
    std::free(buffer);
    std::free(row);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, const_cast<unsigned char**>(&buffer), const_cast<unsigned long*>(&size));
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, q, TRUE);
  if (cinfo.num_components >= 3 && cinfo.comp_info != nullptr) {
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    for (int i = 1; i <= 2; ++i) {
      cinfo.comp_info[i].h_samp_factor = 1;
      cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  cinfo.optimize_coding = TRUE;
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);

  row = static_cast<uint8_t*>(std::malloc(row_bytes));
  if (row == nullptr) ERREXIT(&cinfo, JERR_OUT_OF_MEMORY);
  const size_t stride = static_cast<size_t>(width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = rgba + static_cast<size_t>(cinfo.next_scanline) * stride;
    uint8_t* dst = row;
    for (int32_t x = 0; x < width; ++x, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::free(row);
  row = nullptr;

  bool ok = false;
  if (buffer != nullptr && size != 0) {
    // The copy may not throw out of this frame: the library buffer must still be freed.
    try {
      out->assign(buffer, buffer + size);
      ok = true;
    } catch (const std::exception&) {
    }
    if (ok) {
      __android_log_print(ANDROID_LOG_DEBUG, kTag, "Jpegli encode success size=%lu",
                          static_cast<unsigned long>(size));
    }
  }
  std::free(buffer);
  jpeg_destroy_compress(&cinfo);
  return ok;
}

// Writes through lib only, so nothing this frame changes is lost when the library jumps back.
void probe_library(JpegEncoderLibrary* lib) {
  jpeg_compress_struct cinfo;
  JpegErrorManager jerr;
  prepare_compress(&cinfo, &jerr);
  if (jerr.pub.last_jpeg_message >= JMSG_VERSION) {
    lib->version_message = jerr.pub.jpeg_message_table[JMSG_VERSION];
  }
  if (setjmp(jerr.setjmp_buffer)) {
    jpeg_destroy_compress(&cinfo);
    return;
  }
  jpeg_create_compress(&cinfo);
  lib->created = true;
  cinfo.in_color_space = JCS_RGB;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  lib->trellis_by_default = jpeg_c_get_bool_param(&cinfo, JBOOLEAN_TRELLIS_QUANT) != FALSE;
  jpeg_destroy_compress(&cinfo);
}

}  // namespace

JpegEncoderLibrary jpeg_encoder_library() {
  JpegEncoderLibrary lib;
  lib.release = LIBJPEG_TURBO_VERSION_NUMBER;
  lib.interface_version = JPEG_LIB_VERSION;
  lib.compress_struct_size = sizeof(jpeg_compress_struct);
  probe_library(&lib);
  return lib;
}

bool encode_jpeg_jpegli(const uint8_t* rgba, int32_t width, int32_t height, int32_t quality,
                        std::vector<uint8_t>* out) {
  if (rgba == nullptr || width <= 0 || height <= 0 || out == nullptr) return false;
  const int q = clamp_quality(quality);
  __android_log_print(ANDROID_LOG_DEBUG, kTag,
                      "Jpegli encode start w=%d h=%d quality=%d caller_struct=%zu", width, height,
                      q, sizeof(jpeg_compress_struct));
  size_t row_bytes = 0;
  if (!image_byte_count(width, 1, 3, &row_bytes)) return false;
  return compress_rgba(rgba, width, height, q, row_bytes, out);
}
