// mozjpeg.h - the JPEG encoder's libjpeg: mozjpeg's interface (version 80) under the mqmoz_
// names that scripts/build-mozjpeg gives every symbol of its archive.
//
// Two copies of the libjpeg interface live in one library: Debian's libjpeg-turbo
// (interface 62) decodes, mozjpeg encodes. With the archive renamed neither binds to the
// other, nor to the libjpeg that Ghostscript loads. The lines below map the names the encoder
// unit calls; a jpeg_* function called there without a line here would bind to the decoder's
// copy with another struct layout, so a test of the image folder rejects the object file
// when it refers to any unmapped jpeg_* name.
#pragma once

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#define jpeg_std_error mqmoz_jpeg_std_error
#define jpeg_CreateCompress mqmoz_jpeg_CreateCompress
#define jpeg_destroy_compress mqmoz_jpeg_destroy_compress
#define jpeg_mem_dest mqmoz_jpeg_mem_dest
#define jpeg_set_defaults mqmoz_jpeg_set_defaults
#define jpeg_set_quality mqmoz_jpeg_set_quality
#define jpeg_simple_progression mqmoz_jpeg_simple_progression
#define jpeg_start_compress mqmoz_jpeg_start_compress
#define jpeg_write_scanlines mqmoz_jpeg_write_scanlines
#define jpeg_finish_compress mqmoz_jpeg_finish_compress
#define jpeg_c_get_bool_param mqmoz_jpeg_c_get_bool_param

#include <mozjpeg/jpeglib.h>
#include <mozjpeg/jerror.h>

// What the encoder is linked with, as far as the library itself can tell.
struct JpegEncoderLibrary {
  // mozjpeg's release as major * 1000000 + minor * 1000 + patch (3002000 for 3.2.0), from the
  // headers built with the archive: the library has no call that reports it.
  uint32_t release = 0;
  // The interface version the encoder passes to jpeg_CreateCompress, and the struct size with
  // it (the log's caller_struct: 428 on 32-bit x86).
  int32_t interface_version = 0;
  size_t compress_struct_size = 0;
  // True when the library accepted that version and size: it is an interface-80 libjpeg.
  bool created = false;
  // The library's own version message (JMSG_VERSION of its message table), or null.
  const char* version_message = nullptr;
  // True when the library's defaults switch trellis quantisation on, as mozjpeg's do.
  bool trellis_by_default = false;
};

// Creates and destroys one compression object to fill the record. Any thread; never throws.
[[nodiscard]] JpegEncoderLibrary jpeg_encoder_library();
