package com.tolmek.marlowquint.test;

import com.tolmek.marlowquint.NativeCompressor;
import com.tolmek.marlowquint.ProgressListener;
import java.util.ArrayList;
import java.util.List;

/** A listener for tests: records every report and can cancel or throw on a given message. */
public final class RecordingListener implements ProgressListener {
    private final List<Integer> percents = new ArrayList<>();
    private final List<String> messages = new ArrayList<>();
    private String cancelPrefix;
    private int cancelNth;
    private int cancelSeen;
    private boolean cancelFromOtherThread;
    private String throwPrefix;

    @Override
    public synchronized void onProgress(int percent, String message) {
        percents.add(percent);
        messages.add(message);
        if (cancelPrefix != null && message.startsWith(cancelPrefix) && ++cancelSeen == cancelNth) {
            if (cancelFromOtherThread) {
                Thread t = new Thread(NativeCompressor::cancelCurrentJob);
                t.start();
                try {
                    t.join();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            } else {
                NativeCompressor.cancelCurrentJob();
            }
        }
        if (throwPrefix != null && message.startsWith(throwPrefix)) {
            throw new IllegalStateException("listener throws on " + message);
        }
    }

    public synchronized void cancelWhen(String prefix, int nth, boolean fromOtherThread) {
        cancelPrefix = prefix;
        cancelNth = nth;
        cancelSeen = 0;
        cancelFromOtherThread = fromOtherThread;
    }

    public synchronized void throwWhen(String prefix) {
        throwPrefix = prefix;
    }

    public synchronized int size() {
        return messages.size();
    }

    public synchronized int percentAt(int i) {
        return percents.get(i);
    }

    public synchronized String messageAt(int i) {
        return messages.get(i);
    }
}
