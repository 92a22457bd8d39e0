/*
 * The demo device's camera and cloud recording: a synthetic camera fed at
 * real rate into video channels 0 .. channels-1 and the audio channel, cloud
 * recording started on every channel whose plan is full-time (and on any
 * that becomes so later), and one snapshot event with a JPEG picture.
 *
 * The camera is read from a directory made by scripts/demo.sh with ffmpeg:
 *   video.h264    H.264 Annex B, 640x360 at 15 frames/s, an access unit
 *                 delimiter before every frame, parameter sets with every
 *                 key frame; played in a loop;
 *   audio.pcm     signed 16-bit mono PCM at 16 kHz, played in a loop in 20 ms
 *                 blocks (the SDK encodes it to AAC for the recording);
 *   snapshot.jpg  the snapshot event's picture.
 */
#ifndef DEMO_RECORD_H
#define DEMO_RECORD_H

#include "demo_av.h"

/* Starts the camera and cloud recording after the login; waits up to 15 s
 * for the plans. channels: 1 to 4. 0 when the camera runs, the plans were
 * known and every full-time channel started recording; -1 otherwise (what
 * did start is still stopped by demo_record_stop). Main thread. */
int demo_record_start(demo_say_fn say, const char* camera_dir, int channels);

/* Stops recording (each channel's last segment is uploaded and reported
 * before this returns), waits up to 10 s for the snapshot's result, then
 * stops the module and the camera. 0 when the snapshot event was reported
 * with its picture and every stop succeeded, else -1. Main thread. */
int demo_record_stop(void);

#endif /* DEMO_RECORD_H */
