package com.corvani.rtmp.ui;

/**
 * A surface the RTC engine renders video into. The library hands the object
 * to the engine as an opaque handle; the application keeps it alive while
 * video is shown in it.
 */
public class QVCloudVideoView {
    public QVCloudVideoView() {}
}
