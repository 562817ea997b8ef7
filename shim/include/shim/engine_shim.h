// Command interface of the native engine: one SIP thread owns every stack
// object; the engine_* functions below carry commands onto it and the 18
// callbacks of the start record carry reports out of it.
//
// Invariant: at most one engine exists per process. Between engine_start()
// and the end of engine_stop() the callbacks of that start are installed;
// after engine_stop() none is called again until the next start.
//
// Results are errno-style integers in the project's numbering (RV_* in
// <base/errnum.h>): 0 success, 2 no such account, call or object, 12 out of
// memory, 16 busy, 22 invalid argument, 35 engine not running or not ready,
// 37 already started, 40 record too small, 45 unsupported format, 60 timed
// out, 89 cancelled, 100 protocol failure, or the SIP stack's own error.
//
// Dispatched commands (most of them, as marked) run on the SIP thread: from
// another thread the caller waits up to 5 s for the thread to become ready
// (35 after that, or as soon as the engine stops), then blocks until the
// command has run; from inside a callback they run inline. Text arguments
// need to stay valid only for the duration of the call.
//
// Callbacks run on the SIP thread unless marked; texts and records handed to
// a callback are valid only during the call, the callee copies what it keeps.
// A null callback slot is skipped.
//
// Versioned records passed to callbacks begin with a 32-bit size (bytes,
// header included) and a 32-bit version, are little-endian and naturally
// aligned; a receiver takes them through the matching engine_normalize_*
// function so that an older or newer producer never makes it read past the
// record or miss zeroed fields. The start record, the account description
// and the call statistics record carry no size or version.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records crossing the interface.

struct engine_diagnostic_event;
struct engine_registration_route_state;
struct engine_audio_quality_event;
struct engine_audio_backend_state;
struct engine_audio_diagnostic_trace;
struct engine_tone_delivery;

// The 18 callback slots, in start-record order.

// Slot 0: a stack log line at level 0 debug .. 3 error, already redacted.
typedef void (*engine_on_log_fn)(uint32_t level, const char *line);
// Slot 1: registration progress of an account: status 100 registering,
// 0 unregistering, else the final SIP status (200 or 500 when the stack gave
// none). origin tells where a failure came from: 1 the engine's own error (no
// response arrived: TLS verification, DNS, transport; the reason is the local
// error text), 2 a SIP response (the reason is the server's phrase), 0 for
// progress and success. certificate is the SHA-256 fingerprint (32
// upper-case hexadecimal pairs joined by ":") of the certificate the server
// presented when the failure was its refusal, else empty (not null). Called
// only with a non-zero mapping generation.
typedef void (*engine_on_registration_fn)(int32_t acc_id, uint64_t mapping_generation, int32_t status,
	const char *reason, int32_t origin, const char *certificate);
// Slot 2: an accepted incoming call; texts are empty (not null) when absent.
// identity_unverified is 1 unless the shown number came from an asserted
// identity (P-Asserted-Identity or Remote-Party-ID) on an INVITE that arrived
// over the account's registered flow: then the name and number are the
// caller's own claim (From), or withheld.
typedef void (*engine_on_incoming_call_fn)(int32_t acc_id, uint64_t mapping_generation, int32_t call_id,
	const char *peer_uri, const char *display_name, const char *caller_number, const char *sip_call_id,
	int32_t identity_unverified);
// Slot 3: call state 1 CALLING, 2 INCOMING, 3 RINGING/PROGRESS, 4 ANSWERED,
// 5 ESTABLISHED, 6 DISCONNECTED with its label, last SIP status and text.
typedef void (*engine_on_call_state_fn)(
	int32_t call_id, int32_t state, const char *state_name, int32_t sip_status, const char *text);
// Slot 4: media state: kind 1 active, 3 held, 0 closed; has_audio 1/0.
typedef void (*engine_on_call_media_fn)(int32_t call_id, int32_t has_audio, int32_t kind);
// Slot 5: transfer progress (100 Trying, 202 Accepted, 200 OK final, or a
// final failure status with its text).
typedef void (*engine_on_call_transfer_status_fn)(int32_t call_id, int32_t status, const char *text, int32_t final);
// Slot 6: end information of a call taken from its BYE. local is 1 when this
// side sent the BYE; cause and hangup_cause_code are -1 when absent; the
// three header texts are null when absent.
typedef void (*engine_on_call_end_info_fn)(int32_t call_id, int32_t local, const char *method, int32_t q850_cause,
	const char *q850_text, const char *reason_header, const char *hangup_cause, int32_t hangup_cause_code);
// Slot 7: presence state of a subscription: 0 unknown (or a lifecycle notice
// named by text), 1 unavailable, 2 available, 3 ringing, 4 busy.
typedef void (*engine_on_presence_state_fn)(int32_t acc_id, uint64_t mapping_generation, const char *peer_uri,
	const char *event_package, int32_t state, const char *text);
// Slot 8: presence failure kind 1 unsupported, 2 not authorised, 3 temporary,
// with the SIP status (0 without a response).
typedef void (*engine_on_presence_failure_fn)(int32_t acc_id, uint64_t mapping_generation, const char *peer_uri,
	const char *event_package, int32_t kind, int32_t status);
// Slot 9: one captured SIP message, only while capture is enabled. call_id is
// -1 without a call; direction 1 sent, 0 received; addresses "addr:port";
// method only for requests, status (else 0) and reason only for responses;
// message is redacted, not NUL-terminated, at most 16384 bytes.
typedef void (*engine_on_sip_trace_fn)(int32_t call_id, const char *sip_call_id, int32_t direction, int32_t transport,
	const char *src_addr, const char *dst_addr, const char *method, int32_t status, const char *reason,
	const char *cseq, const uint8_t *message, uint32_t message_len, uint32_t truncated);
// Slot 10: a route or DNS diagnostic record.
typedef void (*engine_on_diagnostic_event_fn)(const struct engine_diagnostic_event *record);
// Slot 11: a registration route observation.
typedef void (*engine_on_registration_route_state_fn)(const struct engine_registration_route_state *record);
// Slot 12: outcome of engine_modify_account(): result 0 with the new mapping
// generation, else the failure with generation 0 (89 when the engine stops;
// then called on the stopping thread with the shim mutex held, so it must not
// call back into the engine).
typedef void (*engine_on_account_modification_fn)(int32_t acc_id, int32_t result, uint64_t mapping_generation);
// Slot 13: a cumulative audio quality record of a call.
typedef void (*engine_on_audio_quality_fn)(const struct engine_audio_quality_event *record);
// Slot 14: audio backend state; also called on the audio bridge's threads.
typedef void (*engine_on_audio_backend_state_fn)(const struct engine_audio_backend_state *record);
// Slot 15: a batch of drained receive-trace entries of a call.
typedef void (*engine_on_audio_diagnostic_trace_fn)(const struct engine_audio_diagnostic_trace *record);
// Slot 16: tone delivery; also called on the audio bridge's threads.
typedef void (*engine_on_tone_delivery_fn)(const struct engine_tone_delivery *record);
// Slot 17: network phase of a call: 1 moving, 2 moved, 3 rebuilt, 4 failed,
// 5 media reconnecting, 6 media reconnected, 7 media lost, 8 address lost.
typedef void (*engine_on_call_network_fn)(int32_t call_id, int32_t phase, int32_t value);

// Start record; copied by engine_start() (texts duplicated).
struct engine_start_config {
	uint32_t log_level;                          // 0 debug, 1 info, 2 warning, 3 error; other values mean 1
	int32_t log_timestamps;                      // non-zero: time stamps in log lines
	int32_t skip_server_verify;                  // non-zero: TLS server certificates are not verified
	int32_t listen;                              // non-zero: listen on 5060 when sip_port is 0
	uint32_t sip_port;                           // SIP listen port, 0 none
	uint32_t rtp_port_base;                      // first RTP port, 0 the stack's default range
	uint32_t rtp_port_count;                     // number of RTP ports
	uint32_t max_calls;                          // simultaneous calls
	int32_t connect_timeout_ms;                  // SIP TCP/TLS connect time-out; 0 means 5000
	const char *dns_servers;                     // separated by blank , ; tab CR LF; may be null
	int32_t use_dns_servers;                     // non-zero: dns_servers are used
	const char *config_dir;                      // configuration directory; null or empty: default
	engine_on_log_fn on_log;                     // slot 0
	engine_on_registration_fn on_registration;   // slot 1
	engine_on_incoming_call_fn on_incoming_call; // slot 2
	engine_on_call_state_fn on_call_state;       // slot 3
	engine_on_call_media_fn on_call_media;       // slot 4
	engine_on_call_transfer_status_fn on_call_transfer_status;         // slot 5
	engine_on_call_end_info_fn on_call_end_info;                       // slot 6
	engine_on_presence_state_fn on_presence_state;                     // slot 7
	engine_on_presence_failure_fn on_presence_failure;                 // slot 8
	engine_on_sip_trace_fn on_sip_trace;                               // slot 9
	engine_on_diagnostic_event_fn on_diagnostic_event;                 // slot 10
	engine_on_registration_route_state_fn on_registration_route_state; // slot 11
	engine_on_account_modification_fn on_account_modification;         // slot 12
	engine_on_audio_quality_fn on_audio_quality;                       // slot 13
	engine_on_audio_backend_state_fn on_audio_backend_state;           // slot 14
	engine_on_audio_diagnostic_trace_fn on_audio_diagnostic_trace;     // slot 15
	engine_on_tone_delivery_fn on_tone_delivery;                       // slot 16
	engine_on_call_network_fn on_call_network;                         // slot 17
};

// Account description for registration and modification. Texts may be null
// (absent); the shim copies what it keeps.
struct engine_account_config {
	const char *address; // required: SIP address with ;-parameters
	const char *auth_user;
	const char *auth_pass;
	const char *display_name;
	const char *outbound_proxy; // empty: none
	const char *media_encryption;
	const char *stun_server;  // empty: none; "stun:" is added unless stun:/turn:
	const char *audio_codecs; // empty: the stack default
	int32_t transport; // 1 TCP, 2 TLS (";transport=" is added unless the address has one); else as the address says
	// SHA-256 fingerprint of the TLS certificate of the account's servers
	// (registrar and outbound proxy): 32 hex pairs joined by ":" or 64 hex
	// digits; null or empty: none. A pinned server may be self-signed (a
	// warning is logged), its name is still checked, and no other
	// certificate is taken from it; any other text fails with 22.
	const char *tls_fingerprint;
};

// Call statistics filled by engine_get_call_stats(); texts NUL-terminated,
// every field zeroed first; figures the engine cannot give are 0.
struct engine_call_stats {
	char codec[96];            // "name/rate/channels", empty without a codec
	char local_media_addr[80]; // "address:port"
	char remote_media_addr[80];
	char local_uri[80];
	char peer_uri[80];
	int32_t secure; // media is encrypted
	uint32_t packets_sent;
	uint32_t bytes_sent;
	uint32_t packets_received;
	uint32_t bytes_received;
	uint32_t packets_lost;      // RTCP receive loss, when above 0
	uint32_t discarded;         // jitter buffer late packets
	uint32_t reordered;         // jitter buffer out of order
	uint32_t duplicates;        // jitter buffer duplicates
	int32_t rtt_mean_us;        // RTCP round-trip time, µs
	int32_t rtt_last_us;        // the same value
	int32_t jitter_mean_us;     // RTCP receive jitter, µs
	int32_t jitter_last_us;     // the same value
	uint32_t jb_prefetch;       // jitter buffer packets held
	uint32_t jb_size;           // the same value
	uint32_t jb_avg_delay_ms;   // jitter buffer current delay
	uint32_t jb_max_delay_ms;   // jitter buffer jitter, ms
	uint32_t jb_lost;           // jitter buffer lost packets
	uint32_t jb_discard;        // jitter buffer late packets
	uint32_t jb_empty;          // 0
	int32_t stream_info_status; // 0
	int32_t stream_stat_status; // 0
};

// Slot 10: 200 bytes, version 1. Unused numbers are 0, unused texts null;
// route_binding_role and route_source are -1 when not set.
struct engine_diagnostic_event {
	uint32_t size;                 // 0: 200
	uint32_t version;              // 4: 1
	int32_t source;                // 8: 1 route event, 2 DNS query
	int32_t kind;                  // 12: route event kind 0..21 or DNS phase 0..3, -1 out of range
	int32_t failure_stage;         // 16: route failure stage 1..7 (-1 out of range); DNS: 1 on error
	int32_t transport;             // 20: 0 udp, 1 tcp, 2 tls, 3 ws, 4 wss, -1 none
	int32_t address_family;        // 24: 2 IPv4, 30 IPv6
	int32_t error;                 // 28: error code
	uint32_t status;               // 32: SIP status (low 16 bits) or DNS response code
	uint32_t reserved36;           // 36
	uint64_t monotonic_ms;         // 40
	uint64_t request_id;           // 48: SIP request id
	uint64_t dns_query_id;         // 56
	uint64_t connection_id;        // 64
	uint64_t dns_cache_generation; // 72
	uint32_t candidate_index;      // 80
	uint32_t candidate_count;      // 84
	uint32_t queue_depth;          // 88
	uint32_t elapsed_ms;           // 92
	uint32_t connect_elapsed_ms;   // 96
	uint32_t tls_elapsed_ms;       // 100
	uint32_t ttl_seconds;          // 104
	uint32_t result_count;         // 108
	uint16_t srv_priority;         // 112
	uint16_t srv_weight;           // 114
	uint16_t port;                 // 116
	uint16_t dns_record_type;      // 118
	const char *operation_id;      // 120: of the matched call attempt, null without one
	const char *call_uuid;         // 128
	const char *sip_call_id;       // 136
	const char *method;            // 144
	const char *target;            // 152: request target or queried name
	const char *resolved_address;  // 160
	uint64_t retry_after_ms;       // 168
	int32_t route_failure_class;   // 176: 1..4, 0 none
	int32_t route_binding_role;    // 180: 0..2, -1 none
	uint64_t route_policy_id;      // 184
	int32_t route_source;          // 192: 0..5, -1 none
	int32_t srv_data_valid;        // 196
};

// Slot 11: 208 bytes with every field, version 1; readers accept 140 or more
// (fields from 140 need 160 bytes, from 160 need 200, from 200 need 208).
// Flags are 0 or 1; texts are null when empty.
struct engine_registration_route_state {
	uint32_t size;                     // 0
	uint32_t version;                  // 4: 1
	int32_t acc_id;                    // 8
	uint32_t reserved12;               // 12
	uint64_t registration_generation;  // 16
	uint64_t connection_id;            // 24: 0 none
	uint64_t recovery_in_ms;           // 32
	uint32_t flow_timer_s;             // 40: 0 none
	uint32_t accepted_expiry_s;        // 44: 0 none
	uint32_t service_route_count;      // 48
	uint16_t srv_priority;             // 52
	uint16_t best_priority;            // 54
	uint16_t srv_weight;               // 56
	uint16_t reserved58;               // 58
	uint32_t registered;               // 60
	uint32_t usable;                   // 64
	uint32_t pending;                  // 68
	uint32_t recovery_scheduled;       // 72
	uint32_t promotion_pending;        // 76
	uint32_t outbound_negotiated;      // 80
	uint32_t service_route_present;    // 84
	const char *selected_target;       // 88
	const char *transition;            // 96
	uint64_t revalidate_in_ms;         // 104
	uint64_t valid_for_ms;             // 112
	uint64_t next_retry_in_ms;         // 120
	uint32_t revalidation_ttl_derived; // 128
	uint32_t retry_scheduled;          // 132
	uint32_t request_pending;          // 136
	int32_t registration_id;           // 140: reg-id
	uint32_t outbound_require_present; // 144
	uint32_t outbound_path_present;    // 148
	uint32_t outbound_path_ob_present; // 152
	uint32_t service_route_rejected;   // 156
	uint64_t binding_generation;       // 160
	int32_t binding_role;              // 168: 0 account-preferred, 1 transaction, 2 established dialog, -1 unknown
	uint32_t reserved172;              // 172
	uint64_t route_policy_id;          // 176: 0 none
	uint32_t srv_data_valid;           // 184: fields 52..56 are valid
	uint32_t reserved188;              // 188
	uint64_t account_mapping_generation; // 192
	uint64_t recovery_failure_count;     // 200
};

// Slot 13: versions 1..7; each version appends fields, total sizes 496, 832,
// 864, 1048, 1056, 1136 and 1304. The presence mask at 40 says which groups
// are valid. "Since start" and "since previous" counters are deltas against
// the call's baseline and the previous record (a counter that went back is
// reported whole). Bytes not named are 0.
struct engine_audio_quality_event {
	uint32_t size;                      // 0
	uint32_t version;                   // 4: 7
	int32_t call_id;                    // 8
	uint32_t final;                     // 12: 1 on the call's final record
	uint64_t monotonic_ns;              // 16
	uint64_t audio_session_generation;  // 24: never 0
	uint64_t route_generation;          // 32
	uint64_t presence_mask;             // 40
	uint32_t active_backend;            // 48: 1 bridge, 2 AudioUnit, 3 CoreAudio
	uint32_t capture_device_class;      // 52: 1..5
	uint32_t render_device_class;       // 56: 1..5
	uint32_t route_ready;               // 60
	uint32_t duplex;                    // 64
	uint32_t codec;                     // 68: 1 opus, 2 pcma, 3 pcmu, 4 g722, 5 other
	uint32_t codec_clock_rate;          // 72
	uint32_t codec_channels;            // 76
	uint32_t codec_ptime;               // 80
	uint32_t capture_sample_rate;       // 84
	uint32_t capture_channels;          // 88
	uint32_t playback_sample_rate;      // 92
	uint32_t playback_channels;         // 96
	uint32_t capture_nominal_rate;      // 100
	uint32_t render_nominal_rate;       // 104
	uint32_t reserved108;               // 108
	uint64_t rtp_packets_received;      // 112
	uint64_t rtp_bytes_received;        // 120
	uint64_t rx_packets_lost;           // 128
	uint64_t jb_duplicates;             // 136
	uint64_t jb_out_of_order;           // 144
	uint64_t jb_late;                   // 152
	uint64_t rx_jitter_us;              // 160
	uint64_t rtp_packets_sent;          // 168
	uint64_t rtp_bytes_sent;            // 176
	uint64_t rtcp_report_blocks;        // 184
	uint64_t peer_packets_received;     // 192
	int64_t peer_packets_lost;          // 200
	uint64_t peer_fraction_lost;        // 208: 0..255
	uint64_t peer_jitter_us;            // 216
	uint64_t rtt_us;                    // 224
	uint32_t jb_min_ms;                 // 232
	uint32_t jb_max_ms;                 // 236
	uint32_t jb_size;                   // 240
	uint32_t reserved244;               // 244
	uint64_t jb_puts;                   // 248
	uint64_t jb_gets;                   // 256
	uint64_t jb_stat_out_of_order;      // 264
	uint64_t jb_stat_duplicates;        // 272
	uint64_t jb_stat_late;              // 280
	uint64_t jb_too_old;                // 288
	uint64_t jb_lost;                   // 296
	uint64_t jb_overflow_drops;         // 304
	uint64_t jb_flushes;                // 312
	uint64_t jb_empty_gets;             // 320
	uint64_t jb_early_gets;             // 328
	uint64_t jb_packets_held;           // 336
	uint64_t jb_delay_ms;               // 344
	uint64_t jb_jitter_ms;              // 352
	uint64_t tx_buffer_overruns;        // 360
	uint64_t tx_buffer_underruns;       // 368
	uint64_t frames_decoded;            // 376
	uint64_t rx_buffer_overruns;        // 384
	uint64_t rx_buffer_underruns;       // 392
	uint64_t reserved400;               // 400
	uint64_t rx_buffer_silence_samples; // 408
	uint64_t capture_calls;             // 416: since start
	uint64_t converted_frames;          // 424: since start
	uint64_t capture_gaps;              // 432: since start
	uint64_t capture_failures;          // 440: since start
	uint64_t frames_per_capture_call;   // 448: since previous
	uint64_t mean_capture_interval_ns;  // 456: since previous
	uint64_t render_calls;              // 464: since start
	uint64_t rendered_frames;           // 472: since start
	uint64_t render_gaps;               // 480: since start
	uint64_t render_failures;           // 488: since start
	// version 2 (832 bytes)
	uint64_t frames_per_render_call;               // 496: since previous
	uint64_t mean_render_interval_ns;              // 504: since previous
	uint64_t compensated_frames;                   // 512: since start
	uint64_t compensated_input_samples;            // 520
	uint64_t compensated_output_samples;           // 528
	uint64_t compensation_errors;                  // 536
	uint64_t extra_samples;                        // 544
	uint64_t input_samples_per_compensated_frame;  // 552: since previous
	uint64_t output_samples_per_compensated_frame; // 560: since previous
	uint64_t reserved568[7];                       // 568..623
	uint64_t processing_refreshes;                 // 624: since start
	int64_t processor_delay_ms;                    // 632
	int64_t echo_return_loss_mdb;                  // 640
	int64_t echo_return_loss_enhancement_mdb;      // 648
	int64_t residual_echo_likelihood_ppm;          // 656
	uint64_t reserved664;                          // 664
	uint64_t capture_ring_failures;                // 672: since start
	uint64_t empty_conversions;                    // 680
	uint64_t player_overflows;                     // 688
	uint64_t short_player_reads;                   // 696
	uint64_t render_reference_write_failures;      // 704
	uint64_t render_reference_underruns;           // 712
	uint64_t tx_buffer_fill_bytes;                 // 720
	uint64_t rx_buffer_fill_bytes;                 // 728
	uint64_t rx_buffer_fill_max_bytes;             // 736
	uint64_t short_reads;                          // 744
	uint64_t refill_reads;                         // 752
	uint64_t adaptive_skips;                       // 760
	uint64_t player_reads_busy;                    // 768
	uint64_t player_reads_no_buffer;               // 776
	uint64_t concealment_requests;                 // 784
	uint64_t codec_concealment_calls;              // 792
	uint64_t fec_decode_attempts;                  // 800
	uint64_t g711_repetitions;                     // 808
	uint64_t silence_fills;                        // 816
	uint64_t concealment_decode_errors;            // 824
	// version 3 (864 bytes)
	uint64_t limited_calls;     // 832: since start
	uint64_t attenuated_frames; // 840
	uint64_t clipped_samples;   // 848
	uint64_t peak_mix;          // 856: when non-zero and changed
	// version 4 (1048 bytes)
	uint64_t rx_buffer_silence_samples_v4;              // 864
	uint64_t underrun_calls;                            // 872: since start
	uint64_t underrun_frames;                           // 880
	uint64_t capture_calls_since_previous;              // 888
	uint64_t converted_frames_since_previous;           // 896
	uint64_t reserved904[2];                            // 904..919
	uint64_t capture_intervals;                         // 920: since previous
	uint64_t capture_interval_sum_ns;                   // 928
	uint64_t reserved936;                               // 936
	uint64_t render_calls_since_previous;               // 944
	uint64_t rendered_frames_since_previous;            // 952
	uint64_t reserved960[2];                            // 960..975
	uint64_t render_intervals;                          // 976: since previous
	uint64_t render_interval_sum_ns;                    // 984
	uint64_t reserved992;                               // 992
	uint64_t compensated_frames_since_previous;         // 1000
	uint64_t compensated_input_samples_since_previous;  // 1008
	uint64_t compensated_output_samples_since_previous; // 1016
	uint64_t reserved1024[3];                           // 1024..1047
	// version 5 (1056 bytes)
	uint64_t fec_restored_frames; // 1048
	// version 6 (1136 bytes)
	uint32_t route_lifecycle;             // 1056: 1 idle .. 7 idle-closing, 0 unknown
	uint32_t route_failure;               // 1060: 0 none .. 6 exclusive hand-off, 7 unknown
	uint64_t open_attempts;               // 1064: since start
	uint64_t exhausted_routes;            // 1072
	uint64_t capture_missing;             // 1080
	uint64_t render_missing;              // 1088
	uint64_t capture_notifications;       // 1096
	uint64_t notification_queue_failures; // 1104
	uint64_t handoff_attempts;            // 1112
	uint64_t handoff_successes;           // 1120
	uint64_t handoff_failures;            // 1128
	// version 7 (1304 bytes): sum ns, count, maximum since the previous record
	uint64_t render_callback_ns[3];        // 1136
	uint64_t capture_callback_ns[3];       // 1160
	uint64_t open_ns[3];                   // 1184
	uint64_t start_ns[3];                  // 1208
	uint64_t first_capture_callback_ns[3]; // 1232
	uint64_t first_render_callback_ns[3];  // 1256
	uint64_t route_outage_ns[3];           // 1280
};

// Slot 14: version 1 is 24 bytes, version 2 36 bytes. Backend numbering:
// 0 none, 1 audio bridge, 2 AudioUnit, 3 CoreAudio.
struct engine_audio_backend_state {
	uint32_t size;            // 0
	uint32_t version;         // 4: 2
	uint32_t configured;      // 8: configured backend
	uint32_t active;          // 12: active backend, 0 none
	uint32_t status;          // 16: 1 available, 2 unavailable
	int32_t error;            // 20: registration or open error, else 0
	uint32_t issue;           // 24: 0 none, 1 bridge registration, 2 audio route
	uint32_t route_lifecycle; // 28: 0 unknown, 1 idle .. 7 idle-closing
	uint32_t route_failure;   // 32: 0 none .. 6 exclusive hand-off, 7 unknown
};

// One entry of a trace batch: 88 bytes, version 2 (80 bytes in version 1,
// without the fingerprint); entries lie 88 bytes apart.
struct engine_audio_diagnostic_trace_entry {
	uint32_t size;               // 0
	uint32_t version;            // 4
	uint64_t monotonic_ns;       // 8
	uint64_t sequence;           // 16
	uint64_t source_epoch;       // 24
	uint32_t kind;               // 32: 1 anomaly, 2 detailed, 0 other
	uint32_t stage;              // 36: 1..5, 0 other
	uint32_t decision;           // 40: 1..21, 0 other
	uint32_t field_mask;         // 44: bits 0..8 say which fields below are set
	uint16_t rtp_sequence;       // 48
	uint16_t expected_sequence;  // 50
	uint8_t payload_type;        // 52
	uint8_t reserved53[3];       // 53
	int64_t rtp_timestamp_delta; // 56
	uint32_t lost_packets;       // 64
	uint32_t jb_occupancy;       // 68
	uint32_t requested_frames;   // 72
	uint32_t supplied_frames;    // 76
	uint64_t source_fingerprint; // 80: version 2, mask bit 8
};

// Slot 15: 72-byte header, version 1, pointing to at most 256 entries.
struct engine_audio_diagnostic_trace {
	uint32_t size;                                             // 0: 72
	uint32_t version;                                          // 4: 1
	int32_t call_id;                                           // 8
	uint32_t terminal;                                         // 12: 1 on the call's final batch
	uint64_t audio_session_generation;                         // 16
	uint64_t drain_sequence;                                   // 24
	uint32_t mode;                                             // 32: 1 anomaly only, 2 detailed
	uint32_t detail_budget_remaining;                          // 36
	uint64_t dropped_total;                                    // 40
	uint64_t detail_expirations_total;                         // 48
	uint32_t entry_count;                                      // 56
	uint32_t reserved60;                                       // 60
	const struct engine_audio_diagnostic_trace_entry *entries; // 64: valid also when the count is 0
};

// Slot 16: 32 bytes, version 1.
struct engine_tone_delivery {
	uint32_t size;    // 0: 32
	uint32_t version; // 4: 1
	uint32_t slot;    // 8: tone slot 0..4
	uint32_t state;   // 12: 1 started, 2 completed, 3 failed, 4 cancelled
	uint32_t
		reason; // 16: 0 none, 1 route open, 2 route removed, 3 callback, 4 replaced, 5 stopped, 6 shutdown, 7 other
	uint32_t reserved20; // 20
	uint64_t handle;     // 24: never 0
};

// Engine environment.

// Reads one ROVUZO_ENGINE_* variable: copies its value (NUL-terminated, cut
// to value_size - 1) and returns 1, or returns 0 when it is unset.
typedef int (*engine_env_reader_fn)(const char *name, char *value, size_t value_size, void *arg);
// Installs the reader through which the engine reads its tuning variables
// (null: the process environment, the default). Any thread; takes effect
// at the next read (the start, or an account registration).
void engine_set_environment_reader(engine_env_reader_fn reader, void *arg);

// Lifecycle.

// Installs the callbacks, copies the settings and creates the SIP thread;
// returns at once (the thread becomes ready later). 22 null record; 37 while
// an engine is active, starting, not yet joined or being cleaned; 12; or the
// thread-creation error.
[[nodiscard]] int engine_start(const struct engine_start_config *config);

// Stops the SIP thread and returns when it has ended: pending account
// modifications complete through slot 12 with 89, the tables are emptied,
// account and call ids restart at 1 (mapping generations keep growing) and
// the callbacks are cleared. Safe when never started. From inside a callback
// it only ends the event loop; a later call from another thread joins.
void engine_stop(void);

// Dispatched: SIP sessions still terminating; 0 when stopped.
int engine_sessions_terminating(void);

// Record copies: zero the whole destination, then copy the smaller of the
// record's size word and dst_len. 22 for a null destination or record or a
// destination under 8 bytes (nothing written for the first two); 40 when the
// record's size word is under 8.
[[nodiscard]] int engine_normalize_diagnostic_event(
	void *dst, size_t dst_len, const struct engine_diagnostic_event *record);
[[nodiscard]] int engine_normalize_registration_route_state(
	void *dst, size_t dst_len, const struct engine_registration_route_state *record);
[[nodiscard]] int engine_normalize_audio_quality_event(
	void *dst, size_t dst_len, const struct engine_audio_quality_event *record);
[[nodiscard]] int engine_normalize_audio_backend_state(
	void *dst, size_t dst_len, const struct engine_audio_backend_state *record);

// Accounts (dispatched unless marked).

// Builds, maps and starts registering a new account; writes its id (from 1
// per start) to acc_id when not null. 22 null description or address; 12;
// the stack's error (no entry is left behind).
[[nodiscard]] int engine_register_account(const struct engine_account_config *config, int32_t *acc_id);
// Starts replacing the account's user agent; the outcome arrives through
// slot 12. 22; 16 while a modification of the id is pending; 2 unknown id;
// 12; the stack's error. The old user agent serves the id meanwhile.
[[nodiscard]] int engine_modify_account(int32_t acc_id, const struct engine_account_config *config);
// Withdraws and removes the account; 2 unknown id, 16 while it has calls.
[[nodiscard]] int engine_delete_account(int32_t acc_id);
// Registration on (the result of starting it) or off (0); 2 unknown id.
[[nodiscard]] int engine_set_account_registration(int32_t acc_id, int32_t on);
// Dispatched: un-REGISTERs every registered line, as its removal does, and
// keeps it from registering again; the lines stay. How many began; 0 when
// stopped.
int engine_withdraw_registrations(void);
// Dispatched: lines whose un-REGISTER has not settled; 0 when stopped.
int engine_registrations_withdrawing(void);
// Not dispatched, any thread: the account's mapping generation, 0 unknown.
uint64_t engine_account_mapping_generation(int32_t acc_id);
// Not dispatched, any thread: whether new incoming calls are accepted; 2
// unknown id.
[[nodiscard]] int engine_set_account_accepting_new_calls(int32_t acc_id, int32_t accepting);

// Registration routes and name servers (dispatched).

// Asks every registration of the account to recover its route now and
// publishes the route state; 0 when one request succeeded, 2 unknown id or no
// registration, else the first error.
[[nodiscard]] int engine_refresh_account_route(int32_t acc_id);
// The same, with the next request marked urgent.
[[nodiscard]] int engine_refresh_account_route_for_call(int32_t acc_id);
// Publishes the account's route state with the reason "snapshot"; 2 unknown.
[[nodiscard]] int engine_query_account_route_state(int32_t acc_id);
// With use_custom and a non-empty text: at most four servers (port 53 when
// none is given; unparsable entries skipped); else the system's servers.
// 2 without a network layer; 12.
[[nodiscard]] int engine_set_custom_nameservers(const char *servers, int32_t use_custom);
// Re-reads the name servers; 2 without a network layer.
[[nodiscard]] int engine_reload_nameservers(void);

// Presence (dispatched).

// Subscribes (or restarts an existing subscription of the same account, URI
// and package); null package is "presence", expires 0 the default (600).
// 22 null or empty URI; 12; 0 or the start error (a retry is scheduled).
[[nodiscard]] int engine_presence_subscribe(
	int32_t acc_id, const char *target_uri, const char *event_package, int32_t expires_seconds);
// 22 null or empty URI; 2 no such subscription.
[[nodiscard]] int engine_presence_unsubscribe(int32_t acc_id, const char *target_uri, const char *event_package);
// Ends every subscription without reports.
[[nodiscard]] int engine_presence_unsubscribe_all(void);

// Audio (dispatched unless marked).

// Selects capture and playback devices (null or empty: default); 35 when not
// running or not ready.
[[nodiscard]] int engine_set_sound_devices(const char *capture, const char *playback);
[[nodiscard]] int engine_stop_all_audio(void);
// 1 opens the devices ahead of a call, 0 releases them.
[[nodiscard]] int engine_prewarm_audio(int32_t on);
[[nodiscard]] int engine_set_echo_cancellation(int32_t enable);
// Not dispatched: transmit gain, non-finite becomes 1, clamped to 0..1.
[[nodiscard]] int engine_set_tx_gain(float gain);
// Writes the call's audio debug dump to the log; 2 unknown call.
[[nodiscard]] int engine_log_call_audio_debug(int32_t call_id);
// Pure: trimmed, any case: "audiounit" 0, "coreaudio" 1, "rovuzo_bridge" 2;
// null or blank 2; any other name 0.
int engine_normalize_audio_driver(const char *name);
// Detailed receive trace of a call on or off; 2 unknown call or no audio.
[[nodiscard]] int engine_set_audio_diagnostic_trace_detailed(int32_t call_id, int32_t enabled);
// Fills the statistics record; 22 null record; 2 unknown call or no media
// stream (record zeroed); 35.
[[nodiscard]] int engine_get_call_stats(int32_t call_id, struct engine_call_stats *stats);

// SIP capture and redaction (not dispatched, any thread).

// Lets SIP messages reach slot 9 (any non-zero value is on).
void engine_set_sip_capture_enabled(int32_t enabled);
// Copies a SIP message with credentials, media keys and DTMF digits replaced
// by "<redacted>" (body only when keep_body); lines end with "\n". Returns the
// bytes written without the NUL (always written when out_size >= 1); a line
// that does not fit ends the output. 0 for a null or empty output or input.
size_t engine_redact_sip_message(const uint8_t *message, size_t length, int keep_body, char *out, size_t out_size);
// Copies a log line with a single quoted DTMF digit replaced; never emits the
// digit when cut. Returns the bytes written without the NUL.
size_t engine_redact_log_line(const char *line, char *out, size_t out_size);

// Calls (dispatched unless marked).

// Places a call; operation id and call UUID (at most 63 characters each, null
// empty) tie its route and DNS reports to the attempt. Writes the call id
// (from 1 per start) when call_id is not null. 22 no URI; 2 unknown account;
// 12 call table full; the connect error.
[[nodiscard]] int engine_make_call_with_context(
	int32_t acc_id, const char *uri, const char *operation_id, const char *call_uuid, int32_t *call_id);
// Answers an incoming call with the SIP status; 2 unknown call.
[[nodiscard]] int engine_answer_call(int32_t call_id, int32_t code);
// Ends the call with the status (0 the stack's default) and a reason phrase
// chosen from it; marks it hang-up pending meanwhile; 2 unknown call.
[[nodiscard]] int engine_hangup_call(int32_t call_id, int32_t code);
// Not dispatched: flags the call hang-up pending so a running transport reset
// leaves it to the hang-up; 2 unknown call.
[[nodiscard]] int engine_mark_hangup_pending(int32_t call_id);
// 1 hold, 0 resume (re-INVITE); 2 unknown call.
[[nodiscard]] int engine_hold_call(int32_t call_id, int32_t hold);
// 2 unknown call or no audio.
[[nodiscard]] int engine_mute_call(int32_t call_id, int32_t mute);
// Each character one digit; 22 null digits; 2 unknown call.
[[nodiscard]] int engine_send_dtmf(int32_t call_id, const char *digits);
// Blind transfer (REFER); progress through slot 5 (100 Trying, or a final
// 500 with the error text). 22 null target; 2 unknown call; the error.
[[nodiscard]] int engine_transfer_call(int32_t call_id, const char *target);
// Transfers the first call to the party of the second (REFER with
// Replaces); reported as a blind transfer. 2 when either call is unknown.
[[nodiscard]] int engine_attended_transfer(int32_t call_id, int32_t to_call_id);
// Shim-wide conference-mode flag; 0.
[[nodiscard]] int engine_set_conference_mode_enabled(int32_t enabled);
// Marks the call's audio as part of the local conference mix; 2 unknown call
// or no audio.
[[nodiscard]] int engine_set_call_conference(int32_t call_id, int32_t conference);

// Network move (dispatched): rebuilds the SIP transports after a network
// change, optionally re-registering the lines and moving established calls.
[[nodiscard]] int engine_reset_transports(int32_t reregister, int32_t reinvite_calls);

#ifdef __cplusplus
} // extern "C"

static_assert(sizeof(engine_call_stats) == 504);
static_assert(offsetof(engine_call_stats, secure) == 416);
static_assert(offsetof(engine_call_stats, jb_prefetch) == 468);

static_assert(sizeof(engine_diagnostic_event) == 200);
static_assert(offsetof(engine_diagnostic_event, monotonic_ms) == 40);
static_assert(offsetof(engine_diagnostic_event, srv_priority) == 112);
static_assert(offsetof(engine_diagnostic_event, operation_id) == 120);
static_assert(offsetof(engine_diagnostic_event, retry_after_ms) == 168);
static_assert(offsetof(engine_diagnostic_event, route_policy_id) == 184);
static_assert(offsetof(engine_diagnostic_event, srv_data_valid) == 196);

static_assert(sizeof(engine_registration_route_state) == 208);
static_assert(offsetof(engine_registration_route_state, registered) == 60);
static_assert(offsetof(engine_registration_route_state, selected_target) == 88);
static_assert(offsetof(engine_registration_route_state, revalidation_ttl_derived) == 128);
static_assert(offsetof(engine_registration_route_state, registration_id) == 140);
static_assert(offsetof(engine_registration_route_state, binding_generation) == 160);
static_assert(offsetof(engine_registration_route_state, route_policy_id) == 176);
static_assert(offsetof(engine_registration_route_state, account_mapping_generation) == 192);

static_assert(sizeof(engine_audio_quality_event) == 1304);
static_assert(offsetof(engine_audio_quality_event, presence_mask) == 40);
static_assert(offsetof(engine_audio_quality_event, rtp_packets_received) == 112);
static_assert(offsetof(engine_audio_quality_event, jb_min_ms) == 232);
static_assert(offsetof(engine_audio_quality_event, jb_puts) == 248);
static_assert(offsetof(engine_audio_quality_event, rx_buffer_silence_samples) == 408);
static_assert(offsetof(engine_audio_quality_event, frames_per_render_call) == 496);
static_assert(offsetof(engine_audio_quality_event, processing_refreshes) == 624);
static_assert(offsetof(engine_audio_quality_event, capture_ring_failures) == 672);
static_assert(offsetof(engine_audio_quality_event, limited_calls) == 832);
static_assert(offsetof(engine_audio_quality_event, rx_buffer_silence_samples_v4) == 864);
static_assert(offsetof(engine_audio_quality_event, capture_intervals) == 920);
static_assert(offsetof(engine_audio_quality_event, render_calls_since_previous) == 944);
static_assert(offsetof(engine_audio_quality_event, render_intervals) == 976);
static_assert(offsetof(engine_audio_quality_event, compensated_frames_since_previous) == 1000);
static_assert(offsetof(engine_audio_quality_event, fec_restored_frames) == 1048);
static_assert(offsetof(engine_audio_quality_event, route_lifecycle) == 1056);
static_assert(offsetof(engine_audio_quality_event, open_attempts) == 1064);
static_assert(offsetof(engine_audio_quality_event, render_callback_ns) == 1136);
static_assert(offsetof(engine_audio_quality_event, route_outage_ns) == 1280);

static_assert(sizeof(engine_audio_backend_state) == 36);
static_assert(sizeof(engine_audio_diagnostic_trace_entry) == 88);
static_assert(offsetof(engine_audio_diagnostic_trace_entry, rtp_timestamp_delta) == 56);
static_assert(sizeof(engine_audio_diagnostic_trace) == 72);
static_assert(offsetof(engine_audio_diagnostic_trace, entries) == 64);
static_assert(sizeof(engine_tone_delivery) == 32);
#endif
