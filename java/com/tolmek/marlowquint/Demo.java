package com.tolmek.marlowquint;

import java.io.File;
import java.io.FileDescriptor;
import java.io.RandomAccessFile;
import java.lang.reflect.Field;

/**
 * Runs one job of the library on the host, printing each progress report and the sizes.
 *
 * <pre>
 *   image IN OUT [format [quality [maxLongSide [extreme]]]]
 *   video IN OUT [targetShortSide [rotation [crf [encoder [preset [audioMode]]]]]]
 *   pdf IN OUT [level [password [extreme]]]
 *   pdf-password IN [password]
 * </pre>
 * Needs --add-opens java.base/java.io=ALL-UNNAMED to reach the descriptor numbers.
 */
public final class Demo {
    private static final String[] PASSWORD_STATUS = {
        "NOT_ENCRYPTED", "PASSWORD_REQUIRED", "PASSWORD_OK", "PASSWORD_WRONG", "PASSWORD_ERROR"
    };

    private Demo() {}

    /** Prints reports as lines, or as one redrawn bar on a terminal. */
    static final class Printer implements ProgressListener {
        private final boolean bar = System.console() != null;
        int reports;

        @Override
        public void onProgress(int percent, String message) {
            reports++;
            if (bar) {
                int filled = Math.max(0, Math.min(30, percent * 30 / 100));
                String line = "[" + "#".repeat(filled) + " ".repeat(30 - filled) + "] "
                        + String.format("%3d%% %s", percent, message);
                System.out.print("\r\033[K" + line);
                System.out.flush();
            } else {
                System.out.println(String.format("  %3d%% %s", percent, message));
            }
        }

        void end() {
            if (bar && reports > 0) System.out.println();
        }
    }

    static int fdOf(FileDescriptor fd) throws ReflectiveOperationException {
        Field f = FileDescriptor.class.getDeclaredField("fd");
        f.setAccessible(true);
        return f.getInt(fd);
    }

    static String arg(String[] a, int i, String def) {
        return a.length > i ? a[i] : def;
    }

    static int intArg(String[] a, int i, int def) {
        return a.length > i ? Integer.parseInt(a[i]) : def;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: image|video|pdf IN OUT [options] | pdf-password IN [password]");
            System.exit(2);
        }
        String job = args[0];
        File in = new File(args[1]);
        Printer printer = new Printer();
        int result;
        long start = System.nanoTime();
        try (RandomAccessFile input = new RandomAccessFile(in, "r")) {
            int inFd = fdOf(input.getFD());
            switch (job) {
                case "pdf-password": {
                    int status = NativeCompressor.checkPdfPasswordStatus(inFd, arg(args, 2, null));
                    String name = status >= 0 && status < PASSWORD_STATUS.length
                            ? PASSWORD_STATUS[status] : "?";
                    System.out.println(in + ": " + status + " " + name);
                    return;
                }
                case "image": {
                    File out = new File(args[2]);
                    try (RandomAccessFile output = new RandomAccessFile(out, "rw")) {
                        result = NativeCompressor.compressImageFd(inFd, fdOf(output.getFD()), "",
                                arg(args, 3, "jpeg"), intArg(args, 4, 80), intArg(args, 5, 0),
                                Boolean.parseBoolean(arg(args, 6, "false")), printer);
                    }
                    break;
                }
                case "video":
                    result = NativeCompressor.compressFdToPath(inFd, args[2], intArg(args, 3, 720),
                            intArg(args, 4, 0), intArg(args, 5, 26), 0, arg(args, 6, "libx264"),
                            arg(args, 7, "medium"), arg(args, 8, "copy"), 128000, printer);
                    break;
                case "pdf":
                    result = NativeCompressor.compressPdfFdToPathWithLevel(inFd, args[2],
                            arg(args, 4, ""), intArg(args, 3, 3),
                            Boolean.parseBoolean(arg(args, 5, "false")), printer);
                    break;
                default:
                    System.err.println("unknown job: " + job);
                    System.exit(2);
                    return;
            }
        }
        printer.end();
        long ms = (System.nanoTime() - start) / 1_000_000;
        if (result == -38 && printer.reports == 0) {
            System.out.println(job + ": this job is not built yet");
            System.exit(3);
        }
        File out = new File(args[2]);
        if (result == 0) {
            long before = in.length();
            long after = out.length();
            System.out.println(String.format("%s: %d -> %d bytes (%.1f%%) in %d ms", in.getName(),
                    before, after, before > 0 ? 100.0 * after / before : 0.0, ms));
        } else {
            System.out.println(job + ": failed with code " + result);
            System.exit(1);
        }
    }
}
