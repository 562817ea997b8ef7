/*
 * Decodes the audio stream of an M4A file to 48000 Hz mono 16-bit samples with the FFmpeg
 * libraries, which are loaded at run time. The constructor opens the file and its decoder and
 * keeps the first problem as an error text, which decode then returns instead of samples. Decoding
 * passes packets to the decoder, its frames to a converter, and the result onto one growing
 * vector. Nothing seeks back, so an object serves a single pass.
 */
#include "m4a_file.h"

#include <rovuzo/platform/shared_library.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <mutex>

namespace rovuzo {

namespace {

using platform::SharedLibrary;

// The major version comes from the headers compiled against. It has to match the loaded library,
// because the code reads fields of FFmpeg's structs directly.
#define ROVUZO_SONAME(name, major) "lib" #name ".so." AV_STRINGIFY(major)

// Each of these four accessors constructs its library on first use, once even when several threads
// arrive together.
SharedLibrary &avformat()
{
	static SharedLibrary lib(ROVUZO_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR));
	return lib;
}
SharedLibrary &avcodec()
{
	static SharedLibrary lib(ROVUZO_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR));
	return lib;
}
SharedLibrary &avutil()
{
	static SharedLibrary lib(ROVUZO_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR));
	return lib;
}
SharedLibrary &swresample()
{
	static SharedLibrary lib(ROVUZO_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR));
	return lib;
}

// The function `fn` of `library`; only reached once avformat_open_input
// was found, so a missing one stops the process with a message.
#define AV(library, fn) ROVUZO_LIBRARY_FUNCTION(library(), fn, require)

std::string avError(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	if (AV(avutil, av_strerror)(code, text, sizeof text) < 0)
		return "error " + std::to_string(code);
	return text;
}

// FFmpeg's free functions take the address of a pointer and null it; here that is the deleter's
// own copy.
struct FormatClose {
	void operator()(AVFormatContext *c) const { AV(avformat, avformat_close_input)(&c); }
};
struct CodecFree {
	void operator()(AVCodecContext *c) const { AV(avcodec, avcodec_free_context)(&c); }
};
struct PacketFree {
	void operator()(AVPacket *p) const { AV(avcodec, av_packet_free)(&p); }
};
struct FrameFree {
	void operator()(AVFrame *f) const { AV(avutil, av_frame_free)(&f); }
};
struct SwrFree {
	void operator()(SwrContext *s) const { AV(swresample, swr_free)(&s); }
};
struct DictFree {
	void operator()(AVDictionary *d) const { AV(avutil, av_dict_free)(&d); }
};

// A layout can own a heap-allocated channel map, so it needs its uninit call, and a copy would
// free that map twice.
struct ChannelLayout {
	AVChannelLayout layout{};
	ChannelLayout() = default;
	ChannelLayout(const ChannelLayout &) = delete;
	ChannelLayout &operator=(const ChannelLayout &) = delete;
	~ChannelLayout() { AV(avutil, av_channel_layout_uninit)(&layout); }
};

} // namespace

bool isM4aFile(const std::filesystem::path &file)
{
	return file.extension() == ".m4a";
}

// Members are destroyed in reverse order, so the converter and decoder go before the file they
// were set up from.
struct M4aFile::Av {
	std::unique_ptr<AVFormatContext, FormatClose> format;
	std::unique_ptr<AVCodecContext, CodecFree> codec;
	std::unique_ptr<AVPacket, PacketFree> packet;
	std::unique_ptr<AVFrame, FrameFree> frame;
	std::unique_ptr<SwrContext, SwrFree> swr;
	int stream = -1;
	// What the converter was made for.
	int inRate = 0;
	int inFormat = -1;
	int inChannels = 0;
};

M4aFile::M4aFile(const std::filesystem::path &file) : av_(std::make_unique<Av>())
{
	const auto open = ROVUZO_LIBRARY_FUNCTION(avformat(), avformat_open_input, find);
	if (!open) {
		// An empty library error means the library loaded but has no such function; otherwise its
		// own load error is the more useful text.
		error_ = avformat().error().empty() ? "libavformat lacks avformat_open_input" : avformat().error();
		return;
	}
	static std::once_flag quiet;
	// Damaged files are reported through our own errors, not on stderr.
	std::call_once(quiet, [] { AV(avutil, av_log_set_level)(AV_LOG_QUIET); });

	// The MP4 demuxer on a plain local file, nothing else: no probing into
	// other formats, no other protocols, no references to other files.
	const AVInputFormat *mp4 = AV(avformat, av_find_input_format)("mov");
	if (!mp4) {
		error_ = "libavformat lacks the MP4 demuxer";
		return;
	}
	AVDictionary *options = nullptr;
	AV(avutil, av_dict_set)(&options, "protocol_whitelist", "file", 0);
	AV(avutil, av_dict_set)(&options, "enable_drefs", "0", 0);
	std::unique_ptr<AVDictionary, DictFree> optionsOwner;
	AVFormatContext *format = nullptr;
	// The explicit prefix keeps a path with a colon, such as "a:b.m4a", from being read as a
	// protocol name.
	const std::string url = "file:" + file.string();
	int r = open(&format, url.c_str(), mp4, &options);
	// Opening frees the dictionary it was given and leaves one with the unused options in its
	// place, so ownership is taken only after the call.
	optionsOwner.reset(options);
	if (r < 0) {
		error_ = avError(r);
		return;
	}
	// A failed open has already freed the context, so it is owned only from here; every later
	// return closes the file.
	av_->format.reset(format);
	if ((r = AV(avformat, avformat_find_stream_info)(format, nullptr)) < 0) {
		error_ = avError(r);
		return;
	}
	const AVCodec *decoder = nullptr;
	// On success this gives the stream's index and also sets the decoder that suits it.
	r = AV(avformat, av_find_best_stream)(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
	if (r < 0) {
		error_ = avError(r);
		return;
	}
	av_->stream = r;
	av_->codec.reset(AV(avcodec, avcodec_alloc_context3)(decoder));
	av_->packet.reset(AV(avcodec, av_packet_alloc)());
	av_->frame.reset(AV(avutil, av_frame_alloc)());
	if (!av_->codec || !av_->packet || !av_->frame) {
		error_ = avError(AVERROR(ENOMEM));
		return;
	}
	// The decoder needs the stream's parameters, such as its codec setup data, before it is
	// opened.
	if ((r = AV(avcodec, avcodec_parameters_to_context)(av_->codec.get(), format->streams[av_->stream]->codecpar)) <
			0 ||
		(r = AV(avcodec, avcodec_open2)(av_->codec.get(), decoder, nullptr)) < 0)
		error_ = avError(r);
}

// Defined here because the Av type is complete only in this file.
M4aFile::~M4aFile() = default;

DecodedSound M4aFile::decode(std::uint32_t maxFrames)
{
	DecodedSound result;
	if (error_) {
		result.error = error_;
		return result;
	}
	std::vector<std::int16_t> samples;
	std::string failure;

	// Converts one decoded frame (none: flush) onto the end of `samples`;
	// false on failure.
	auto convert = [&](const AVFrame *frame) {
		if (frame) {
			// A frame without a rate or channels is skipped and does not count as a failure.
			if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels < 1)
				return true;
			// The converter is made from the first usable frame, so it follows what the decoder
			// really delivers.
			if (!av_->swr) {
				ChannelLayout in;
				// Such a layout gives only a channel count, so the usual layout for that count is
				// assumed, stereo for two.
				if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
					AV(avutil, av_channel_layout_default)(&in.layout, frame->ch_layout.nb_channels);
				else if (const int r =
						 AV(avutil, av_channel_layout_copy)(&in.layout, &frame->ch_layout);
					 r < 0) {
					failure = avError(r);
					return false;
				}
				ChannelLayout mono;
				AV(avutil, av_channel_layout_default)(&mono.layout, 1);
				SwrContext *swr = nullptr;
				int r = AV(swresample, swr_alloc_set_opts2)(&swr, &mono.layout, AV_SAMPLE_FMT_S16,
					48000, &in.layout, static_cast<AVSampleFormat>(frame->format),
					frame->sample_rate, 0, nullptr);
				av_->swr.reset(swr);
				if (r >= 0)
					r = AV(swresample, swr_init)(swr);
				if (r < 0) {
					failure = avError(r);
					return false;
				}
				av_->inRate = frame->sample_rate;
				av_->inFormat = frame->format;
				av_->inChannels = frame->ch_layout.nb_channels;
			} else if (frame->sample_rate != av_->inRate || frame->format != av_->inFormat ||
				   frame->ch_layout.nb_channels != av_->inChannels) {
				failure = "the sound's format changes part way";
				return false;
			}
		} else if (!av_->swr) {
			// No frame was ever converted, so there is nothing to flush.
			return true;
		}
		const int inCount = frame ? frame->nb_samples : 0;
		// An upper bound that includes samples the converter still holds. 1024 samples at 44100 Hz
		// become about 1115, so the vector grows by the bound first and is cut back to the count
		// really written.
		const int room = AV(swresample, swr_get_out_samples)(av_->swr.get(), inCount);
		if (room < 0) {
			failure = avError(room);
			return false;
		}
		const std::size_t at = samples.size();
		samples.resize(at + static_cast<std::size_t>(room));
		auto *out = reinterpret_cast<std::uint8_t *>(samples.data() + at);
		const int got = AV(swresample, swr_convert)(av_->swr.get(), &out, room,
			frame ? const_cast<const std::uint8_t **>(frame->extended_data) : nullptr, inCount);
		if (got < 0) {
			samples.resize(at);
			failure = avError(got);
			return false;
		}
		samples.resize(at + static_cast<std::size_t>(got));
		return true;
	};
	auto full = [&] { return samples.size() >= maxFrames; };
	// Takes every frame the decoder has ready; false on failure.
	auto receive = [&] {
		for (;;) {
			// EAGAIN means the decoder wants another packet and EOF that it is drained; both end
			// the loop normally.
			const int r = AV(avcodec, avcodec_receive_frame)(av_->codec.get(), av_->frame.get());
			if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
				return true;
			if (r < 0) {
				failure = avError(r);
				return false;
			}
			const bool ok = convert(av_->frame.get());
			AV(avutil, av_frame_unref)(av_->frame.get());
			if (!ok)
				return false;
		}
	};

	bool ok = true;
	int r = 0;
	// The limit is tested before each read, so a full vector leaves r without an error. Draining
	// all frames after each packet leaves the decoder ready to accept the next one.
	while (ok && !full() && (r = AV(avformat, av_read_frame)(av_->format.get(), av_->packet.get())) >= 0) {
		if (av_->packet->stream_index == av_->stream) {
			const int sent = AV(avcodec, avcodec_send_packet)(av_->codec.get(), av_->packet.get());
			if (sent < 0) {
				failure = avError(sent);
				ok = false;
			}
		}
		// Packets of other streams are released here too, since each read fills the same packet
		// anew.
		AV(avcodec, av_packet_unref)(av_->packet.get());
		ok = ok && receive();
	}
	// Only the end of the file is a normal reason for a read to fail.
	if (ok && !full() && r < 0 && r != AVERROR_EOF) {
		failure = avError(r);
		ok = false;
	}
	if (ok && !full()) {
		// The decoder's and the converter's last samples.
		r = AV(avcodec, avcodec_send_packet)(av_->codec.get(), nullptr);
		// The null packet starts the drain; the decoder has to be emptied before the converter,
		// whose flush ends its input.
		ok = (r >= 0 || r == AVERROR_EOF) && receive() && convert(nullptr);
		if (r < 0 && r != AVERROR_EOF)
			failure = avError(r);
	}
	// A failure part way discards the samples decoded so far and returns only the error.
	if (!ok) {
		result.error = failure;
		return result;
	}
	if (samples.empty())
		return result;
	// Whole frames are appended, so the last can overshoot: with a limit of 2500 and 1000 samples
	// a frame, reading stops at 3000 and 500 are cut.
	if (samples.size() > maxFrames)
		samples.resize(maxFrames);
	result.samples = std::move(samples);
	return result;
}

} // namespace rovuzo
