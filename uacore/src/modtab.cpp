// The compiled-in modules, searched by name by the module loader.
#include <uacore/audev.h>
#include <uacore/aufilters.h>
#include <uacore/codecs.h>
#include <uacore/conf.h>
#include <uacore/g711.h>
#include <uacore/medianat.h>
#include <uacore/mediasec.h>
#include <uacore/module.h>
#include <uacore/sysmods.h>
#include <uacore/uacore.h>

namespace {

// Fits an init that takes the configuration to the argument-free init slot of mod_export.
// conf_cur() is called when the loader runs the init, so the module gets the configuration current
// at that moment, not one fixed when the table was built.
int vumeter_init()
{
	return vumeter_module_init(conf_cur());
}

int webrtc_aec_init()
{
	return webrtc_aec_module_init(conf_cur());
}

// Hands over the shared audio codec list as well, the same list whose size conf_modules logs after
// loading.
int opus_init()
{
	return opus_module_init(uacore_aucodecl(), conf_cur());
}

int g722_init()
{
	return g722_module_init(uacore_aucodecl());
}

int g711_init()
{
	return g711_module_init(uacore_aucodecl());
}

// Each row gives name, type, init and close. load_by_name compares the name, ignoring case, with
// the requested file name cut at its first dot.
const struct mod_export kCoreaudio = {"coreaudio", "audio", coreaudio_module_init, coreaudio_module_close};
const struct mod_export kAudiounit = {"audiounit", "audio", audiounit_module_init, audiounit_module_close};
const struct mod_export kAufile = {"aufile", "ausrc", aufile_module_init, aufile_module_close};
const struct mod_export kAusine = {"ausine", "ausrc", ausine_module_init, ausine_module_close};
const struct mod_export kVumeter = {"vumeter", "filter", vumeter_init, vumeter_module_close};
const struct mod_export kMixminus = {"mixminus", "filter", mixminus_module_init, mixminus_module_close};
const struct mod_export kInBandDtmf = {"in_band_dtmf", "filter", in_band_dtmf_module_init, in_band_dtmf_module_close};
const struct mod_export kAuresamp = {"auresamp", "filter", auresamp_module_init, auresamp_module_close};
const struct mod_export kWebrtcAec = {"webrtc_aec", "aufilt", webrtc_aec_init, webrtc_aec_module_close};
const struct mod_export kOpus = {"opus", "audio codec", opus_init, opus_module_close};
// The name carries the "lib" prefix, so "libg722.so" finds this row and "g722.so" does not.
const struct mod_export kG722 = {"libg722", "codec", g722_init, g722_module_close};
const struct mod_export kG711 = {"g711", "audio codec", g711_init, g711_module_close};
const struct mod_export kSrtp = {"srtp", "menc", srtp_module_init, srtp_module_close};
const struct mod_export kDtlsSrtp = {"dtls_srtp", "menc", dtls_srtp_module_init, dtls_srtp_module_close};
const struct mod_export kStun = {"stun", "mnat", stun_module_init, stun_module_close};
const struct mod_export kTurn = {"turn", "mnat", turn_module_init, turn_module_close};
const struct mod_export kIce = {"ice", "mnat", ice_module_init, ice_module_close};
// Type and close are both null here, so code reading the type has to test it first.
const struct mod_export kUuid = {"uuid", nullptr, uuid_module_init, nullptr};
// The type "application" is what module_app_unload selects on and what module_app_handler expects.
const struct mod_export kNetroam = {"netroam", "application", netroam_module_init, netroam_module_close};

} // namespace

// The loader walks this array until the null pointer, so a new entry has to go before it. An
// export that is not listed here cannot be found by name.
const struct mod_export *const mod_table[] = {
	&kCoreaudio,
	&kAudiounit,
	&kAufile,
	&kAusine,
	&kVumeter,
	&kMixminus,
	&kOpus,
	&kG722,
	&kG711,
	&kSrtp,
	&kDtlsSrtp,
	&kStun,
	&kTurn,
	&kIce,
	&kInBandDtmf,
	&kAuresamp,
	&kUuid,
	&kNetroam,
	&kWebrtcAec,
	nullptr,
};
