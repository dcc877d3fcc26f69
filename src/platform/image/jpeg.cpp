/*
 * Encodes a picture into a JPEG held in memory through libjpeg. The public function checks the
 * picture and owns the output buffer, while an inner function drives the library, whose fatal
 * errors jump back into it and end as a returned message.
 */
#include "platform/image/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace molarix::image {
namespace {

struct ErrorManager {
    // Must stay first: on_error casts the library's pointer to this member back to the whole
    // struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void on_error(j_common_ptr info) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    err->base.format_message(info, err->message);
    // The library requires that its error handler never return.
    std::longjmp(err->jump, 1);
}

extern "C" void on_message(j_common_ptr) {}  // warnings are not for the log

// Kept free of objects with destructors: the library's errors come back by longjmp.
bool compress(const Image& picture, int quality, unsigned char** buffer, unsigned long* size, ErrorManager& err) {
    jpeg_compress_struct info;
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = on_error;
    err.base.output_message = on_message;
    // Set before the first library call that can fail, so that the jump has somewhere to land.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, buffer, size);
    info.image_width = picture.width;
    info.image_height = picture.height;
    info.input_components = picture.channels();
    info.in_color_space = picture.format == Format::Gray ? JCS_GRAYSCALE : JCS_RGB;
    // Needs the input colour space already set, and resets the settings below, so they must come
    // after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.optimize_coding = FALSE;
    info.dct_method = JDCT_ISLOW;
    for (int c = 0; c < info.num_components; ++c) {
        // For RGB input the defaults would store colour at half resolution each way.
        info.comp_info[c].h_samp_factor = 1;
        info.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = picture.stride();
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Image& picture, int quality) {
    // Guarantees that each row pointer handed to the library covers a full row.
    if (picture.width == 0 || picture.height == 0 || picture.pixels.size() < picture.stride() * picture.height)
        return std::unexpected("пустое изображение");
    // Given a null buffer, the library allocates one with malloc, hence the free below.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ErrorManager err{};
    const bool ok = compress(picture, quality, &buffer, &size, err);
    std::vector<std::uint8_t> out;
    if (ok) out.assign(buffer, buffer + size);
    std::free(buffer);
    if (!ok) return std::unexpected(std::string(err.message));
    return out;
}

}  // namespace molarix::image
