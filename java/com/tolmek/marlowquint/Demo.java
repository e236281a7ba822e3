package com.tolmek.marlowquint;

import java.io.File;
import java.io.FileDescriptor;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.lang.reflect.Field;
import java.util.Locale;

/**
 * Runs one job of the library on the host and shows its progress and result.
 *
 * <pre>
 *   image IN OUT [format [quality [maxLongSide [extreme]]]]
 *   video IN OUT [targetShortSide [rotation [crf [encoder [preset [audioMode]]]]]]
 *   pdf IN OUT [level [password [extreme]]]
 *   pdf-password IN [password]
 * </pre>
 * On a terminal the job is one line redrawn in place; otherwise a line is printed when the
 * message changes or the percentage reaches another tenth. -Ddemo.terminal=true|false and
 * -Ddemo.columns=N override the guesses. Needs --add-opens java.base/java.io=ALL-UNNAMED to
 * reach the descriptor numbers.
 */
public final class Demo {
    private static final int BAR_CELLS = 24;
    private static final String[] PASSWORD_STATUS = {
        "NOT_ENCRYPTED: not encrypted, or not a PDF qpdf can read at all",
        "PASSWORD_REQUIRED: encrypted, and no password was given",
        "PASSWORD_OK: encrypted, and the given password (or none) opens it",
        "PASSWORD_WRONG: the password does not open it",
        "PASSWORD_ERROR: the check could not be made",
    };

    private Demo() {}

    /** What a result code means, as the README's tables say. */
    static String meaning(String job, int code) {
        switch (job) {
            case "video":
                switch (code) {
                    case -1414092869: return "cancelled";
                    case -1094995529: return "input is not a video FFmpeg can read, or is empty";
                    case -1381258232: return "the input has no video stream";
                    case -1128613112: return "no decoder for the input's video codec";
                    case -1129203192: return "the encoder is missing from this FFmpeg";
                    case -22: return "invalid argument (empty path, unknown preset, a picture "
                            + "or audio the encoders refuse)";
                    case -12: return "out of memory";
                    case -9: return "bad descriptor";
                    case -2: return "the output's folder does not exist";
                    case -13: return "the output may not be written";
                    case -28: return "no space left";
                    case -5: return "I/O error";
                    default: return "another FFmpeg failure";
                }
            case "image":
                switch (code) {
                    case -1: return "a descriptor is negative";
                    case -2: return "the input could not be read or is empty";
                    case -3: return "no decoder accepted the input";
                    case -4: return "encoding failed, or the format names no encoder";
                    case -5: return "writing the output failed";
                    case -125: return "cancelled";
                    default: return "unknown code";
                }
            default:
                switch (code) {
                    case -1: return "input descriptor negative or output path empty";
                    case -10: return "cancelled";
                    case -21: return "the PDF needs a password and none, or a wrong one, was given";
                    case -22: return "the password check could not be made";
                    case -23: return "keeping the input failed";
                    case -30: return "the output's folder does not exist";
                    case -31: return "the temporary copy of the input failed";
                    case -32: return "the last qpdf stage wrote nothing";
                    case -33: return "the last qpdf stage wrote a file qpdf cannot read";
                    default: return code > 0 ? "the last qpdf stage failed with this exit status"
                                             : "unknown code";
                }
        }
    }

    /** Shows one job's reports: a redrawn line on a terminal, sparse lines elsewhere. */
    static final class Progress implements ProgressListener {
        private final String label;
        private final boolean terminal;
        private final int columns;
        private int percent;
        private String message = "";
        private int printedTenth = -1;
        private String printedMessage;

        Progress(String label, boolean terminal, int columns) {
            this.label = label;
            this.terminal = terminal;
            this.columns = Math.max(columns, 40);
        }

        @Override
        public void onProgress(int percent, String message) {
            this.percent = Math.max(0, Math.min(100, percent));
            this.message = message == null ? "" : message;
            if (terminal) {
                draw();
                return;
            }
            int tenth = this.percent / 10;
            if (tenth != printedTenth || !this.message.equals(printedMessage)) {
                printedTenth = tenth;
                printedMessage = this.message;
                System.out.println(String.format("%s %3d%% %s", label, this.percent, this.message));
            }
        }

        String lastMessage() {
            return message;
        }

        private void draw() {
            int filled = percent * BAR_CELLS / 100;
            String line = String.format("%s %3d%% [%s%s] %s", label, percent, "#".repeat(filled),
                    "-".repeat(BAR_CELLS - filled), message);
            System.out.print("\r" + fit(line) + "\033[K");
            System.out.flush();
        }

        /** Ends the job's line with the result, in place of the bar on a terminal. */
        void finish(String result) {
            String line = label + " " + result;
            System.out.println(terminal ? "\r" + line + "\033[K" : line);
        }

        // A line longer than the terminal would wrap, and \r would redraw only its last part.
        private String fit(String line) {
            return line.length() < columns ? line : line.substring(0, columns - 1);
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

    static boolean onTerminal() {
        String forced = System.getProperty("demo.terminal");
        if (forced != null && !forced.isEmpty()) return Boolean.parseBoolean(forced);
        return System.console() != null;
    }

    static int columns() {
        String value = System.getProperty("demo.columns", System.getenv("COLUMNS"));
        try {
            return value == null ? 80 : Integer.parseInt(value.trim());
        } catch (NumberFormatException e) {
            return 80;
        }
    }

    static void usage() {
        System.err.println("usage: image|video|pdf IN OUT [options] | pdf-password IN [password]");
        System.exit(2);
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) usage();
        String job = args[0];
        File in = new File(args[1]);
        if (!job.equals("pdf-password") && args.length < 3) usage();
        if (!in.isFile()) {
            System.err.println(in + ": no such file");
            System.exit(2);
        }
        Progress progress = new Progress(job + " " + in.getName(), onTerminal(), columns());
        int result;
        long start = System.nanoTime();
        try (RandomAccessFile input = new RandomAccessFile(in, "r")) {
            int inFd = fdOf(input.getFD());
            switch (job) {
                case "pdf-password": {
                    int status = NativeCompressor.checkPdfPasswordStatus(inFd, arg(args, 2, null));
                    String text = status >= 0 && status < PASSWORD_STATUS.length
                            ? PASSWORD_STATUS[status] : "unknown status";
                    System.out.println(in.getName() + ": " + status + " " + text);
                    return;
                }
                case "image":
                    result = runImage(args, inFd, progress);
                    break;
                case "video":
                    result = NativeCompressor.compressFdToPath(inFd, args[2], intArg(args, 3, 720),
                            intArg(args, 4, 0), intArg(args, 5, 26), 0, arg(args, 6, "libx264"),
                            arg(args, 7, "medium"), arg(args, 8, "copy"), 128000, progress);
                    break;
                case "pdf":
                    result = NativeCompressor.compressPdfFdToPathWithLevel(inFd, args[2],
                            arg(args, 4, ""), intArg(args, 3, 3),
                            Boolean.parseBoolean(arg(args, 5, "false")), progress);
                    break;
                default:
                    System.err.println("unknown job: " + job);
                    System.exit(2);
                    return;
            }
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        if (result == 0) {
            long before = in.length();
            long after = new File(args[2]).length();
            progress.finish(String.format(Locale.ROOT, "-> %s: %,d -> %,d bytes (%.1f%%) in %.2f s",
                    new File(args[2]).getName(), before, after,
                    before > 0 ? 100.0 * after / before : 0.0, seconds));
        } else {
            progress.finish(String.format(Locale.ROOT, "failed with code %d: %s (last message: %s)",
                    result, meaning(job, result), progress.lastMessage()));
            System.exit(1);
        }
    }

    static int runImage(String[] args, int inFd, Progress progress)
            throws IOException, ReflectiveOperationException {
        try (RandomAccessFile output = new RandomAccessFile(new File(args[2]), "rw")) {
            return NativeCompressor.compressImageFd(inFd, fdOf(output.getFD()), "",
                    arg(args, 3, "jpeg"), intArg(args, 4, 80), intArg(args, 5, 0),
                    Boolean.parseBoolean(arg(args, 6, "false")), progress);
        }
    }
}
