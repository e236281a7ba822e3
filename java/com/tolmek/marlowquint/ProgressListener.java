package com.tolmek.marlowquint;

/** Receives a job's progress on the job's own thread: a percentage 0..100 and a short text. */
public interface ProgressListener {
    void onProgress(int percent, String message);
}
