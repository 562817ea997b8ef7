// Writes .m4a fixtures with libavcodec's own encoders: a sine in AAC or ALAC
// in the MP4 container of .m4a files.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>

namespace rovuzo::test {

// `codec` is "aac" or "alac".
inline void writeM4aFile(const std::filesystem::path &file, const char *codec, int rate, int channels, double seconds,
	double frequency = 440)
{
	// Frees everything on each way out, including the exceptions thrown below. The members start
	// as null, which the free functions accept, so a half-finished setup is cleaned up too. The
	// file is closed before the format context, because pb is reached through it.
	struct Writer {
		AVFormatContext *format = nullptr;
		AVCodecContext *context = nullptr;
		AVFrame *frame = nullptr;
		AVPacket *packet = nullptr;
		~Writer()
		{
			av_packet_free(&packet);
			av_frame_free(&frame);
			avcodec_free_context(&context);
			if (format && format->pb)
				avio_closep(&format->pb);
			avformat_free_context(format);
		}
	} w;
	// FFmpeg calls report failure as a negative number; zero and above pass.
	auto check = [&](int r, const char *what) {
		if (r < 0)
			throw std::runtime_error(
				std::string("m4a fixture ") + file.string() + ": " + what + " " + std::to_string(r));
	};
	// The level is global to the process. Taking the minimum quiets warnings but never makes a
	// quieter setting louder.
	av_log_set_level(std::min(av_log_get_level(), AV_LOG_ERROR));
	const AVCodec *encoder = avcodec_find_encoder_by_name(codec);
	if (!encoder)
		throw std::runtime_error(std::string("no encoder ") + codec);
	check(avformat_alloc_output_context2(&w.format, nullptr, "ipod", file.c_str()), "container");
	AVStream *stream = avformat_new_stream(w.format, nullptr);
	w.context = avcodec_alloc_context3(encoder);
	w.frame = av_frame_alloc();
	w.packet = av_packet_alloc();
	if (!stream || !w.context || !w.frame || !w.packet)
		throw std::runtime_error("m4a fixture: out of memory");
	w.context->sample_rate = rate;
	av_channel_layout_default(&w.context->ch_layout, channels);
	// Uses the first format the encoder lists; the sample loop below handles three planar formats
	// and throws on others.
	w.context->sample_fmt = encoder->sample_fmts[0];
	w.context->bit_rate = 96000;
	// One tick is one sample, so a frame's pts is simply the index of its first sample.
	w.context->time_base = AVRational{1, rate};
	// The flag has to be set before the encoder is opened, since that is when the codec headers
	// are produced.
	if (w.format->oformat->flags & AVFMT_GLOBALHEADER)
		w.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	check(avcodec_open2(w.context, encoder, nullptr), "encoder");
	check(avcodec_parameters_from_context(stream->codecpar, w.context), "parameters");
	stream->time_base = w.context->time_base;
	check(avio_open(&w.format->pb, file.c_str(), AVIO_FLAG_WRITE), "open");
	check(avformat_write_header(w.format, nullptr), "header");

	// Takes out the packets that are ready. EAGAIN means the encoder wants more input and EOF that
	// it has been flushed; neither is an error.
	auto drain = [&] {
		for (;;) {
			const int r = avcodec_receive_packet(w.context, w.packet);
			if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
				return;
			check(r, "encode");
			// Writing the header may change the stream's time base, so timestamps are converted
			// from the encoder's.
			av_packet_rescale_ts(w.packet, w.context->time_base, stream->time_base);
			w.packet->stream_index = stream->index;
			check(av_interleaved_write_frame(w.format, w.packet), "write");
		}
	};
	// An encoder that reports no fixed frame size gets blocks of 1024.
	const int frameSize = w.context->frame_size > 0 ? w.context->frame_size : 1024;
	const auto total = static_cast<std::int64_t>(rate * seconds);
	for (std::int64_t at = 0; at < total; at += frameSize) {
		// The last frame may be short: 48000 samples in frames of 1024 make 46 full ones and a
		// last one of 896.
		w.frame->nb_samples = static_cast<int>(std::min<std::int64_t>(frameSize, total - at));
		w.frame->format = w.context->sample_fmt;
		check(av_channel_layout_copy(&w.frame->ch_layout, &w.context->ch_layout), "layout");
		check(av_frame_get_buffer(w.frame, 0), "frame");
		for (int c = 0; c < channels; ++c)
			for (int i = 0; i < w.frame->nb_samples; ++i) {
				// The phase comes from the position in the whole file, so the sine runs on without
				// a jump between frames.
				const double v = 0.5 * std::sin(2 * std::numbers::pi * frequency * (at + i) / rate);
				if (w.context->sample_fmt == AV_SAMPLE_FMT_FLTP)
					reinterpret_cast<float *>(w.frame->extended_data[c])[i] = static_cast<float>(v);
				else if (w.context->sample_fmt == AV_SAMPLE_FMT_S16P)
					reinterpret_cast<std::int16_t *>(w.frame->extended_data[c])[i] =
						static_cast<std::int16_t>(std::lrint(v * 32767));
				else if (w.context->sample_fmt == AV_SAMPLE_FMT_S32P)
					reinterpret_cast<std::int32_t *>(w.frame->extended_data[c])[i] =
						static_cast<std::int32_t>(std::lrint(v * 2147483647.0));
				else
					throw std::runtime_error("m4a fixture: unexpected sample format");
			}
		w.frame->pts = at;
		check(avcodec_send_frame(w.context, w.frame), "send");
		// Lets go of the buffers so that the next round can attach new ones; the encoder keeps its
		// own reference if it still needs the data.
		av_frame_unref(w.frame);
		drain();
	}
	// A null frame ends the input and makes the encoder release the packets it held back, which
	// must be written before the trailer.
	check(avcodec_send_frame(w.context, nullptr), "flush");
	drain();
	check(av_write_trailer(w.format), "trailer");
}

} // namespace rovuzo::test
