package com.tolmek.marlowquint;

/**
 * The native compression library. Every compress call runs one whole job on the calling
 * thread and returns its result code (0 on success). Descriptors stay owned by the caller.
 * The listener may be null; of it only {@code onProgress(int, String)} is used.
 */
public final class NativeCompressor {
    static {
        System.loadLibrary("marlowquint");
    }

    private NativeCompressor() {}

    public static native boolean isVideoEncoderAvailable(String encoderName);

    /** Asks the running job (every running job) to stop at its next poll. */
    public static native void cancelCurrentJob();

    public static native int compressFd(int inFd, int outFd, int targetShortSide,
            int rotationDegrees, int crf, int videoBitrate, String encoder, String preset,
            String audioMode, int audioBitrate, Object listener);

    public static native int compressFdToPath(int inFd, String outputPath, int targetShortSide,
            int rotationDegrees, int crf, int videoBitrate, String encoder, String preset,
            String audioMode, int audioBitrate, Object listener);

    public static native int compressImageFd(int inFd, int outFd, String mimeType, String format,
            int quality, int maxLongSide, boolean extreme, Object listener);

    /** 0 NOT_ENCRYPTED, 1 PASSWORD_REQUIRED, 2 PASSWORD_OK, 3 PASSWORD_WRONG, 4 PASSWORD_ERROR. */
    public static native int checkPdfPasswordStatus(int fd, String password);

    public static native int compressPdfFdToPathWithLevel(int inFd, String outputPath,
            String password, int level, boolean extreme, Object listener);

    public static native int compressPdfFdToPath(int inFd, String outputPath, String password,
            boolean extreme, Object listener);
}
