/*
 * AV channel registry: the process-wide table of the application's video and
 * audio channels and of the channel observers, guarded by one mutex named
 * "av_channel". The SDK entry creates it at zr_iot_init and destroys it at
 * deinit.
 */
#ifndef AV_AV_CHANNEL_H
#define AV_AV_CHANNEL_H

/* Result of av_channel_init when the registry already exists. */
#define AV_CHANNEL_ERR_ALREADY_INIT (-103)
/* Result of av_channel_init when the registry mutex cannot be created. */
#define AV_CHANNEL_ERR_NO_MEMORY (-113)

/* Creates the registry: 0, -103 already initialised, -113 no mutex. Called by
 * zr_iot_init on the application's thread. */
int av_channel_init(void);
/* Destroys every channel, clears the observers and frees the registry.
 * Nothing happens when it does not exist. Called by the deinit task. */
void av_channel_uninit(void);

#endif /* AV_AV_CHANNEL_H */
