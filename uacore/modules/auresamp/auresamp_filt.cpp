// "auresamp": converts each frame to the rate, channels and format the
// next stage expects.
#include <uacore/aufilters.h>
#include <uacore/auutil.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/auframe.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <new>
#include <vector>

namespace {

// Resamples audio frames, in the encode and decode chains alike, to a target fixed when the filter
// state is created. Both directions share update() and process(); only the label in the log
// differs. A frame that needs work is turned into 16-bit samples, resampled into out and, if the
// target format differs, converted once more into conv. The frame is then pointed at the state's
// own buffer, so its samples last only until the next frame is processed or the state is released.
struct resamp_st {
	// Must stay the first member: the filter chain's header pointers are cast straight to this
	// struct and back.
	union {
		struct aufilt_enc_st enc;
		struct aufilt_dec_st dec;
	} hdr;
	struct auresamp rs;
	uint32_t orate = 0;
	uint8_t och = 0;
	enum aufmt ofmt = AUFMT_S16LE;
	std::vector<uint8_t> conv; // 16-bit input, or the target format's output
	std::vector<int16_t> out;
	const char *label = nullptr;
};

void destructor(void *arg)
{
	static_cast<struct resamp_st *>(arg)->~resamp_st();
}

int update(struct resamp_st **stp, struct aufilt_prm *prm, const char *side)
{
	if (!stp || !prm || !prm->ch || !prm->srate)
		return RV_EINVAL;
	// Only the first call sets the target; a later update keeps it and merely renews the label.
	if (!*stp) {
		void *mem = mem_zalloc(sizeof(struct resamp_st), destructor);
		if (!mem)
			return RV_ENOMEM;
		auto *st = new (mem) resamp_st;
		auresamp_init(&st->rs);
		st->orate = prm->srate;
		st->och = prm->ch;
		st->ofmt = (enum aufmt)prm->fmt;
		*stp = st;
	}
	(*stp)->label = side;
	return 0;
}

int encupd(struct aufilt_enc_st **stp, void **, const struct aufilt *, struct aufilt_prm *prm, void *)
{
	return update(reinterpret_cast<struct resamp_st **>(stp), prm, "encoder");
}

int decupd(struct aufilt_dec_st **stp, void **, const struct aufilt *, struct aufilt_prm *prm, void *)
{
	return update(reinterpret_cast<struct resamp_st **>(stp), prm, "decoder");
}

int process(struct resamp_st *st, struct auframe *af)
{
	if (!st || !af)
		return RV_EINVAL;
	// Clearing the label limits this message to one per update, not one per frame.
	if (st->label) {
		dbg_printf(DBG_DEBUG, "auresamp: resample %s %u/%u --> %u/%u\n", st->label, af->srate, af->ch,
			st->orate, st->och);
		st->label = nullptr;
	}
	if (!af->ch || !af->srate)
		return RV_EINVAL;
	if (af->srate == st->orate && af->ch == st->och) {
		// Swapping with an empty vector gives the memory back, which clear() would not do.
		std::vector<uint8_t>().swap(st->conv);
		std::vector<int16_t>().swap(st->out);
		return 0;
	}

	const int16_t *in = static_cast<const int16_t *>(af->sampv);
	if (af->fmt != AUFMT_S16LE) {
		if (st->conv.size() < af->sampc * 2)
			st->conv.resize(af->sampc * 2);
		auconv_to_s16(reinterpret_cast<int16_t *>(st->conv.data()), af->fmt, af->sampv, af->sampc);
		in = reinterpret_cast<const int16_t *>(st->conv.data());
	}

	// Set up again only when the input's rate or channel count changes, since the target never
	// does.
	if (!st->rs.resample || st->rs.irate != af->srate || st->rs.ich != af->ch) {
		const int err = auresamp_setup(&st->rs, af->srate, af->ch, st->orate, st->och);
		if (err) {
			dbg_printf(DBG_WARNING, "resample: auresamp_setup error (%m)\n", err);
			return err;
		}
	}

	const size_t frames = af->sampc / af->ch;
	// For example 160 mono samples at 8000 Hz going to 48000 Hz stereo need 160 * 48000 / 8000 * 2
	// = 1920. When downsampling, the size is raised to the input's sample count.
	size_t need = (size_t)((uint64_t)frames * st->orate / af->srate) * st->och;
	if (need < af->sampc)
		need = af->sampc;
	if (st->out.size() < need)
		st->out.resize(need);
	// Passes the room in out, which may exceed need after a larger frame, and comes back as the
	// number of samples produced.
	size_t outc = st->out.size();
	int err = auresamp(&st->rs, st->out.data(), &outc, in, af->sampc);
	if (err) {
		dbg_printf(DBG_WARNING, "resample: auresamp error (%m)\n", err);
		return err;
	}

	af->sampc = outc;
	af->srate = st->orate;
	af->ch = st->och;
	// A level stored with the frame belonged to the old samples.
	af->level = AULEVEL_UNDEF;
	if (st->ofmt == AUFMT_S16LE) {
		af->fmt = AUFMT_S16LE;
		af->sampv = st->out.data();
		return 0;
	}
	const size_t bytes = outc * aufmt_sample_size(st->ofmt);
	// Reusing conv is possible only because the resampler has finished with the input it may have
	// held; resizing it earlier could leave in dangling.
	if (st->conv.size() < bytes)
		st->conv.resize(bytes);
	auconv_from_s16(st->ofmt, st->conv.data(), st->out.data(), outc);
	af->fmt = st->ofmt;
	af->sampv = st->conv.data();
	return 0;
}

int encode(struct aufilt_enc_st *st, struct auframe *af)
{
	return process(reinterpret_cast<struct resamp_st *>(st), af);
}

int decode(struct aufilt_dec_st *st, struct auframe *af)
{
	return process(reinterpret_cast<struct resamp_st *>(st), af);
}

struct aufilt g_filt = {{}, "auresamp", false, encupd, encode, decupd, decode};

} // namespace

int auresamp_module_init(void)
{
	aufilt_register(uacore_aufiltl(), &g_filt);
	return 0;
}

int auresamp_module_close(void)
{
	aufilt_unregister(&g_filt);
	return 0;
}
