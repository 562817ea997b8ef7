// Fuzzes the configuration text parser: any text either parses or fails
// with EINVAL, and every string field of the record stays terminated.
#include <uacore/conf.h>
#include <uacore/log.h>

#include <base/conf.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Taking the array by reference keeps its size N, so the search stops at the field's end even when
// no terminator is there.
template <size_t N>
void terminated(const char (&s)[N])
{
	if (!memchr(s, '\0', N))
		std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The static initialiser runs these calls once, on the first input.
	static const bool quiet = (log_enable_stdout(false), log_level_set(LEVEL_ERROR), true);
	(void)quiet;

	struct conf *conf = nullptr;
	if (conf_alloc_buf(&conf, data, size))
		return 0;

	struct config cfg;
	const int err = config_parse_conf(&cfg, conf);
	if (err && err != RV_EINVAL)
		std::abort();
	// cfg starts uninitialised, so its fields are read only after a successful parse.
	if (!err) {
		terminated(cfg.sip.local);
		terminated(cfg.sip.cert);
		terminated(cfg.sip.cafile);
		terminated(cfg.sip.capath);
		terminated(cfg.audio.audio_path);
		terminated(cfg.audio.play_mod);
		terminated(cfg.audio.play_dev);
		terminated(cfg.video.disp_dev);
		terminated(cfg.net.ifname);
		// The count must pass this bound before the loop below uses it to index nsv.
		if (cfg.net.nsc > CONFIG_NSV_MAX)
			std::abort();
		for (size_t i = 0; i < cfg.net.nsc; ++i)
			terminated(cfg.net.nsv[i].addr);
		// An accepted text must leave both buffer values nonzero, even if it sets neither.
		if (!cfg.audio.buffer.min || !cfg.audio.buffer.max)
			std::abort();
	}
	mem_deref(conf);
	return 0;
}
