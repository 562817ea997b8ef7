// Device and level modules of the media registries:
//
// - "aufile": a source that plays a WAV file and a player that records to
//   one. Device names are plain file names inside the diagnostics folder of
//   the stack's configuration directory (aufile_dir()); a name with a path
//   separator or ".." is refused (EINVAL), links are not followed, and the
//   player creates a new file (mode 0600), never overwriting one (EEXIST).
// - "ausine": a source generating a sine tone ("<Hz>[,stereo_left|
//   stereo_right]").
// - "vumeter": an audio filter reporting the transmit and receive levels to
//   the audio stream every 500 ms, optionally drawing them on standard error.
// - "coreaudio" and "audiounit": players and sources on the sound server
//   (PulseAudio), see the pulse functions below.
//
// Init and close run on the SIP thread. The sources and the player run one
// thread of their own per stream ("aufile_src", "aufile_play", "ausine");
// releasing a device state stops and joins it.
#pragma once

#include <stddef.h>

struct conf;

int aufile_module_init(void);
int aufile_module_close(void);
int ausine_module_init(void);
int ausine_module_close(void);
// Reads "vumeter_stderr" (boolean, default off) from conf (may be null).
int vumeter_module_init(const struct conf *conf);
int vumeter_module_close(void);

// "coreaudio" registers a player and a source and lists the server's
// devices in them (ENODEV without a reachable server); "audiounit"
// registers both (ENOENT without a server). Device names: empty or
// "default" (any case) for the server's default, else a device's shown or
// server name (any case); ENODEV when none matches. Stream formats S16LE,
// FLOAT and S24_3LE (others ENOTSUP), one or two channels.
int coreaudio_module_init(void);
int coreaudio_module_close(void);
int audiounit_module_init(void);
int audiounit_module_close(void);

// The folder file devices live in: the configuration directory followed by
// "/diagnostics". EINVAL, ENOMEM when it does not fit.
int aufile_dir(char *buf, size_t sz);
// The level bar of a level in dBov: "[" + up to 15 "=" padded to 16 + "]".
void vumeter_bar(char *buf, size_t sz, double level);
