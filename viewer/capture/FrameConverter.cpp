#include "FrameConverter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <linux/videodev2.h>

namespace qzn::capture {

bool IsConvertible(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
        case V4L2_PIX_FMT_XBGR32:
        case V4L2_PIX_FMT_ABGR32:
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_XRGB32:
        case V4L2_PIX_FMT_ARGB32:
        case V4L2_PIX_FMT_RGBX32:
        case V4L2_PIX_FMT_RGBA32:
            return true;
        default:
            return false;
    }
}

namespace {

// Packed formats: bytes per pixel of the first plane; 0 for others.
int PackedBytes(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
            return 2;
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
            return 3;
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_MJPEG:
            return 0;
        default:
            return 4;
    }
}

}  // namespace

bool Convert(uint32_t fourcc, const uint8_t* src, size_t srcLength, int bytesPerLine, int width,
             int height, uint8_t* dst) {
    if (!src || !dst || width <= 0 || height <= 0) return false;
    const int packed = PackedBytes(fourcc);
    const int stride = bytesPerLine > 0 ? bytesPerLine : (packed ? packed * width : width);
    if (fourcc != V4L2_PIX_FMT_MJPEG) {
        size_t need = size_t(stride) * size_t(height);
        if (fourcc == V4L2_PIX_FMT_NV12) need += size_t(stride) * size_t((height + 1) / 2);
        if (srcLength < need || (packed && stride < packed * width)) return false;
    }
    // Writing from the last row upward with a negative stride turns the image
    // bottom-up in the same pass.
    const int dstStride = -4 * width;
    uint8_t* dstBottom = dst + size_t(4) * size_t(width) * size_t(height - 1);
    int r = -1;
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            r = libyuv::YUY2ToARGB(src, stride, dstBottom, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_UYVY:
            r = libyuv::UYVYToARGB(src, stride, dstBottom, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_NV12:
            r = libyuv::NV12ToARGB(src, stride, src + size_t(stride) * size_t(height), stride,
                                   dstBottom, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_MJPEG:
            r = libyuv::MJPGToARGB(src, srcLength, dstBottom, dstStride, width, height, width,
                                   height);
            break;
        case V4L2_PIX_FMT_RGB24:  // R, G, B in memory: libyuv's RAW
            r = libyuv::RAWToARGB(src, stride, dstBottom, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_BGR24:  // B, G, R in memory: libyuv's RGB24
            r = libyuv::RGB24ToARGB(src, stride, dstBottom, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_XBGR32:  // B, G, R, X
        case V4L2_PIX_FMT_ABGR32:
        case V4L2_PIX_FMT_BGR32:
            r = libyuv::ARGBCopy(src, stride, dstBottom, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_XRGB32:  // X, R, G, B: libyuv's BGRA
        case V4L2_PIX_FMT_ARGB32:
            r = libyuv::BGRAToARGB(src, stride, dstBottom, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_RGBX32:  // R, G, B, X: libyuv's ABGR
        case V4L2_PIX_FMT_RGBA32:
            r = libyuv::ABGRToARGB(src, stride, dstBottom, dstStride, width, height);
            break;
        default:
            return false;
    }
    return r == 0;
}

}  // namespace qzn::capture
