#include <uacore/mediareg.h>
#include <uacore/video.h>

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/regex.h>
#include <base/sdp.h>
#include <base/tmr.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

// ---- audio codecs

void aucodec_register(struct list *aucodecl, struct aucodec *ac)
{
	if (!aucodecl || !ac)
		return;
	list_append(aucodecl, &ac->le, ac);
	dbg_printf(DBG_INFO, "aucodec: %s/%u/%u\n", ac->name, ac->srate, (unsigned)ac->ch);
}

void aucodec_unregister(struct aucodec *ac)
{
	if (ac)
		list_unlink(&ac->le);
}

const struct aucodec *aucodec_find(const struct list *aucodecl, const char *name, uint32_t srate, uint8_t ch)
{
	for (struct le *le = list_head(aucodecl); le; le = le->next) {
		auto *ac = static_cast<const struct aucodec *>(le->data);
		if (name && *name && str_casecmp(name, ac->name))
			continue;
		if (srate && srate != ac->srate)
			continue;
		if (ch && ch != ac->ch)
			continue;
		return ac;
	}
	return nullptr;
}

int aucodec_print(struct base_print_target *pt, const void *arg)
{
	auto *ac = static_cast<const struct aucodec *>(arg);
	if (!ac)
		return 0;
	return base_hprintf(pt, "%s %uHz/%dch", ac->name, ac->srate, (int)ac->ch);
}

// ---- audio filters

void aufilt_register(struct list *aufiltl, struct aufilt *af)
{
	if (!aufiltl || !af)
		return;
	af->enabled = true;
	list_append(aufiltl, &af->le, af);
	dbg_printf(DBG_INFO, "aufilt: %s\n", af->name);
}

void aufilt_unregister(struct aufilt *af)
{
	if (af)
		list_unlink(&af->le);
}

void aufilt_enable(struct list *aufiltl, const char *name, bool enable)
{
	for (struct le *le = list_head(aufiltl); le; le = le->next) {
		auto *af = static_cast<struct aufilt *>(le->data);
		if (!str_casecmp(af->name, name)) {
			af->enabled = enable;
			return;
		}
	}
}

// ---- players and sources

namespace {

template <typename T>
void reg_destructor(void *arg)
{
	auto *r = static_cast<T *>(arg);
	list_unlink(&r->le);
	list_flush(&r->dev_list);
}

template <typename T, typename H>
int reg_alloc(T **out, struct list *lst, const char *name, H *alloch, const char *what)
{
	if (!out)
		return RV_EINVAL;
	auto *r = static_cast<T *>(mem_zalloc(sizeof(T), reg_destructor<T>));
	if (!r)
		return RV_ENOMEM;
	r->name = name;
	r->alloch = alloch;
	list_init(&r->dev_list);
	list_append(lst, &r->le, r);
	dbg_printf(DBG_INFO, "%s: %s\n", what, name);
	*out = r;
	return 0;
}

template <typename T>
const T *reg_find(const struct list *lst, const char *name)
{
	for (struct le *le = list_head(lst); le; le = le->next) {
		auto *r = static_cast<const T *>(le->data);
		if (!name || !*name || !str_casecmp(name, r->name))
			return r;
	}
	return nullptr;
}

} // namespace

int auplay_register(struct auplay **app, struct list *auplayl, const char *name, auplay_alloc_h *alloch)
{
	return reg_alloc(app, auplayl, name, alloch, "auplay");
}

int ausrc_register(struct ausrc **asp, struct list *ausrcl, const char *name, ausrc_alloc_h *alloch)
{
	return reg_alloc(asp, ausrcl, name, alloch, "ausrc");
}

const struct auplay *auplay_find(const struct list *auplayl, const char *name)
{
	return reg_find<struct auplay>(auplayl, name);
}

const struct ausrc *ausrc_find(const struct list *ausrcl, const char *name)
{
	return reg_find<struct ausrc>(ausrcl, name);
}

int auplay_alloc(struct auplay_st **stp, struct list *auplayl, const char *name, struct auplay_prm *prm,
	const char *device, auplay_write_h *wh, void *arg)
{
	const struct auplay *ap = auplay_find(auplayl, name);
	if (!ap)
		return RV_ENOENT;
	if (!prm || !prm->srate || !prm->ch)
		return RV_EINVAL;
	return ap->alloch ? ap->alloch(stp, ap, prm, device, wh, arg) : RV_ENOSYS;
}

int ausrc_alloc(struct ausrc_st **stp, struct list *ausrcl, const char *name, struct ausrc_prm *prm, const char *device,
	ausrc_read_h *rh, ausrc_error_h *errh, void *arg)
{
	const struct ausrc *as = ausrc_find(ausrcl, name);
	if (!as)
		return RV_ENOENT;
	return as->alloch ? as->alloch(stp, as, prm, device, rh, errh, arg) : RV_ENOSYS;
}

// ---- media encryption and NAT

void menc_register(struct list *mencl, struct menc *menc)
{
	if (!mencl || !menc)
		return;
	list_append(mencl, &menc->le, menc);
	dbg_printf(DBG_INFO, "mediaenc: %s\n", menc->id);
}

void menc_unregister(struct menc *menc)
{
	if (menc)
		list_unlink(&menc->le);
}

const struct menc *menc_find(const struct list *mencl, const char *id)
{
	for (struct le *le = list_head(mencl); le; le = le->next) {
		auto *m = static_cast<const struct menc *>(le->data);
		if (id && !str_casecmp(id, m->id))
			return m;
	}
	return nullptr;
}

const char *menc_event_name(int event)
{
	switch (event) {
	case 0:
		return "Secure";
	case 1:
		return "Verify Request";
	case 2:
		return "Peer Verified";
	default:
		return "?";
	}
}

void mnat_register(struct list *mnatl, struct mnat *mnat)
{
	if (!mnatl || !mnat)
		return;
	list_append(mnatl, &mnat->le, mnat);
	dbg_printf(DBG_INFO, "medianat: %s\n", mnat->id);
}

void mnat_unregister(struct mnat *mnat)
{
	if (mnat)
		list_unlink(&mnat->le);
}

const struct mnat *mnat_find(const struct list *mnatl, const char *id)
{
	for (struct le *le = list_head(mnatl); le; le = le->next) {
		auto *m = static_cast<const struct mnat *>(le->data);
		if (id && !str_casecmp(id, m->id))
			return m;
	}
	return nullptr;
}

// ---- video codecs

void vidcodec_register(struct list *vidcodecl, struct vidcodec *vc)
{
	if (!vidcodecl || !vc)
		return;
	list_append(vidcodecl, &vc->le, vc);
	dbg_printf(DBG_INFO, "vidcodec: %s\n", vc->name);
}

void vidcodec_unregister(struct vidcodec *vc)
{
	if (vc)
		list_unlink(&vc->le);
}

const struct vidcodec *vidcodec_find(const struct list *vidcodecl, const char *name, const char *variant)
{
	for (struct le *le = list_head(vidcodecl); le; le = le->next) {
		auto *vc = static_cast<const struct vidcodec *>(le->data);
		if (name && (!vc->name || str_casecmp(name, vc->name)))
			continue;
		if (variant && (!vc->variant || str_casecmp(variant, vc->variant)))
			continue;
		return vc;
	}
	return nullptr;
}

const struct vidcodec *vidcodec_find_encoder(const struct list *vidcodecl, const char *name)
{
	for (struct le *le = list_head(vidcodecl); le; le = le->next) {
		auto *vc = static_cast<const struct vidcodec *>(le->data);
		if (name && (!vc->name || str_casecmp(name, vc->name)))
			continue;
		if (vc->encupdh)
			return vc;
	}
	return nullptr;
}

const struct vidcodec *vidcodec_find_decoder(const struct list *vidcodecl, const char *name)
{
	for (struct le *le = list_head(vidcodecl); le; le = le->next) {
		auto *vc = static_cast<const struct vidcodec *>(le->data);
		if (name && (!vc->name || str_casecmp(name, vc->name)))
			continue;
		if (vc->decupdh)
			return vc;
	}
	return nullptr;
}

// ---- video sources, displays and filters

int vidsrc_register(struct vidsrc **vsp, struct list *vidsrcl, const char *name, vidsrc_alloc_h *alloch)
{
	if (!vidsrcl || !name || !*name)
		return RV_EINVAL;
	return reg_alloc(vsp, vidsrcl, name, alloch, "vidsrc");
}

int vidisp_register(
	struct vidisp **vdp, struct list *vidispl, const char *name, vidisp_alloc_h *alloch, vidisp_disp_h *disph)
{
	if (!vidispl || !name || !*name)
		return RV_EINVAL;
	const int err = reg_alloc(vdp, vidispl, name, alloch, "vidisp");
	if (!err)
		(*vdp)->disph = disph;
	return err;
}

const struct vidsrc *vidsrc_find(const struct list *vidsrcl, const char *name)
{
	return reg_find<struct vidsrc>(vidsrcl, name);
}

const struct vidisp *vidisp_find(const struct list *vidispl, const char *name)
{
	return reg_find<struct vidisp>(vidispl, name);
}

void vidfilt_register(struct list *vidfiltl, struct vidfilt *vf)
{
	if (!vidfiltl || !vf)
		return;
	list_append(vidfiltl, &vf->le, vf);
	dbg_printf(DBG_INFO, "vidfilt: %s\n", vf->name);
}

void vidfilt_unregister(struct vidfilt *vf)
{
	if (vf)
		list_unlink(&vf->le);
}

int vidfilt_enc_append(
	struct list *filtl, void **ctx, const struct vidfilt *vf, struct vidfilt_prm *prm, const struct video *vid)
{
	if (!filtl || !vf)
		return RV_EINVAL;
	if (!vf->encupdh)
		return 0;
	struct vidfilt_enc_st *st = nullptr;
	const int err = vf->encupdh(&st, ctx, vf, prm, vid);
	if (err) {
		dbg_printf(DBG_WARNING, "video-filter '%s' failed (%m)\n", vf->name, err);
		return err;
	}
	if (!st)
		return 0;
	st->vf = vf;
	list_append(filtl, &st->le, st);
	return 0;
}

int vidfilt_dec_append(
	struct list *filtl, void **ctx, const struct vidfilt *vf, struct vidfilt_prm *prm, const struct video *vid)
{
	if (!filtl || !vf)
		return RV_EINVAL;
	if (!vf->decupdh)
		return 0;
	struct vidfilt_dec_st *st = nullptr;
	const int err = vf->decupdh(&st, ctx, vf, prm, vid);
	if (err) {
		dbg_printf(DBG_WARNING, "video-filter '%s' failed (%m)\n", vf->name, err);
		return err;
	}
	if (!st)
		return 0;
	st->vf = vf;
	list_append(filtl, &st->le, st);
	return 0;
}

// ---- device names

namespace {
void mediadev_destructor(void *arg)
{
	auto *d = static_cast<struct mediadev *>(arg);
	list_unlink(&d->le);
	mem_deref(d->name);
}
} // namespace

int mediadev_add(struct list *dev_list, const char *name)
{
	if (!dev_list || !name || !*name)
		return RV_EINVAL;
	for (struct le *le = list_head(dev_list); le; le = le->next) {
		if (!str_casecmp(static_cast<struct mediadev *>(le->data)->name, name))
			return 0;
	}
	auto *d = static_cast<struct mediadev *>(mem_zalloc(sizeof(struct mediadev), mediadev_destructor));
	if (!d)
		return RV_ENOMEM;
	const int err = str_dup(&d->name, name);
	if (err) {
		mem_deref(d);
		return err;
	}
	list_append(dev_list, &d->le, d);
	return 0;
}

// ---- message object

namespace {
void message_destructor(void *arg)
{
	auto *m = static_cast<struct message *>(arg);
	list_flush(&m->lsnrl);
	mem_deref(m->sip_lsnr);
}
} // namespace

int message_init(struct message **messagep)
{
	if (!messagep)
		return RV_EINVAL;
	auto *m = static_cast<struct message *>(mem_zalloc(sizeof(struct message), message_destructor));
	if (!m)
		return RV_ENOMEM;
	list_init(&m->lsnrl);
	*messagep = m;
	return 0;
}

// ---- metric

struct metric {
	std::mutex lock;
	struct tmr tmr;
	uint64_t ts_start = 0;
	bool started = false;
	uint32_t n_packets = 0;
	uint32_t n_bytes = 0;
	uint32_t n_err = 0;
	uint32_t cur_bitrate = 0;
	uint64_t ts_last = 0;
	uint32_t n_bytes_last = 0;
	bool inited = false;
};

namespace {

constexpr uint64_t METRIC_FIRST_MS = 100;
constexpr uint64_t METRIC_PERIOD_MS = 3000;

void metric_destructor(void *arg)
{
	auto *m = static_cast<struct metric *>(arg);
	tmr_cancel(&m->tmr);
	m->~metric();
}

void metric_tmr(void *arg)
{
	auto *m = static_cast<struct metric *>(arg);
	const uint64_t now = tmr_jiffies();
	tmr_start(&m->tmr, METRIC_PERIOD_MS, metric_tmr, m);
	std::lock_guard g(m->lock);
	if (!m->started)
		return;
	if (m->ts_last && now > m->ts_last)
		m->cur_bitrate = (uint32_t)((uint64_t)(m->n_bytes - m->n_bytes_last) * 8000 / (now - m->ts_last));
	m->ts_last = now;
	m->n_bytes_last = m->n_bytes;
}

} // namespace

struct metric *metric_alloc(void)
{
	void *mem = mem_zalloc(sizeof(struct metric), metric_destructor);
	if (!mem)
		return nullptr;
	auto *m = new (mem) struct metric;
	tmr_init(&m->tmr);
	return m;
}

int metric_init(struct metric *metric)
{
	if (!metric)
		return RV_EINVAL;
	metric->inited = true;
	tmr_start(&metric->tmr, METRIC_FIRST_MS, metric_tmr, metric);
	return 0;
}

void metric_add_packet(struct metric *metric, size_t packetsize)
{
	if (!metric)
		return;
	std::lock_guard g(metric->lock);
	if (!metric->started) {
		metric->ts_start = tmr_jiffies();
		metric->started = true;
	}
	++metric->n_packets;
	metric->n_bytes += (uint32_t)packetsize;
}

void metric_inc_err(struct metric *metric)
{
	if (!metric)
		return;
	std::lock_guard g(metric->lock);
	++metric->n_err;
}

uint32_t metric_n_packets(struct metric *metric)
{
	if (!metric)
		return 0;
	std::lock_guard g(metric->lock);
	return metric->n_packets;
}

uint32_t metric_n_bytes(struct metric *metric)
{
	if (!metric)
		return 0;
	std::lock_guard g(metric->lock);
	return metric->n_bytes;
}

uint32_t metric_n_err(struct metric *metric)
{
	if (!metric)
		return 0;
	std::lock_guard g(metric->lock);
	return metric->n_err;
}

uint32_t metric_bitrate(struct metric *metric)
{
	if (!metric)
		return 0;
	std::lock_guard g(metric->lock);
	return metric->cur_bitrate;
}

double metric_avg_bitrate(const struct metric *metric)
{
	if (!metric || !metric->started)
		return 0;
	const uint64_t diff = tmr_jiffies() - metric->ts_start;
	if (!diff)
		return 0;
	return (double)metric->n_bytes * 8000.0 / (double)diff;
}

// ---- SDP helpers

bool sdp_media_has_media(const struct sdp_media *m)
{
	return m && sdp_media_rformat(m, nullptr) && sdp_media_rport(m) != 0;
}

int sdp_decode_multipart(const struct pl *ctype_prm, struct mbuf *mb)
{
	if (!ctype_prm || !mb)
		return RV_EINVAL;
	struct pl bnd;
	int err = base_regex(ctype_prm->p, ctype_prm->l, "boundary=[~]+", &bnd);
	if (err)
		return err;
	char boundary[64];
	if (bnd.l + 3 > sizeof(boundary))
		return RV_EINVAL;
	boundary[0] = '-';
	boundary[1] = '-';
	std::memcpy(boundary + 2, bnd.p, bnd.l);
	boundary[bnd.l + 2] = '\0';
	const size_t blen = bnd.l + 2;

	const char *body = reinterpret_cast<const char *>(mbuf_buf(mb));
	const size_t len = mbuf_get_left(mb);
	const std::string text(body, len);
	const size_t base = mb->pos;
	size_t at = text.find(boundary);
	bool found = false;
	size_t new_pos = 0, new_end = 0;
	while (at != std::string::npos) {
		const size_t part = at + blen;
		const size_t next = text.find(boundary, part);
		if (next == std::string::npos)
			break;
		const std::string chunk = text.substr(part, next - part);
		const size_t hdr_end = chunk.find("\r\n\r\n");
		if (hdr_end != std::string::npos &&
			chunk.substr(0, hdr_end).find("application/sdp") != std::string::npos && next >= 2) {
			new_pos = base + part + hdr_end + 4;
			// Up to the boundary: the line end before it stays, so the
			// last SDP line keeps its end.
			new_end = base + next;
			found = new_end >= new_pos;
		}
		at = next;
	}
	if (found) {
		mb->pos = new_pos;
		mb->end = new_end;
	}
	return 0;
}
