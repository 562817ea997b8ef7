// "aufile": WAV file source and recording player, confined to the
// diagnostics folder.
#include <uacore/audev.h>
#include <uacore/auutil.h>
#include <uacore/conf.h>
#include <uacore/g711.h>
#include <uacore/mediareg.h>
#include <uacore/uacore.h>

#include <base/aubuf.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>
#include <base/thread.h>
#include <base/tmr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays a WAV file as an audio source and records what a player is given into a new file. The
// source decodes its whole input into an audio buffer while it is being allocated; a thread then
// hands out one frame per ptime and clears run once the buffer is empty, which a polling timer
// notices and reports as the end of file. The player's thread asks the write handler for each
// frame and appends it to the file. Both open their files through open_confined(), and releasing
// either state joins its thread before anything that thread uses is freed.
constexpr uint32_t DEFAULT_PTIME = 20;
constexpr size_t CHUNK = 4096;
constexpr const char *DEFAULT_PLAY_FILE = "speaker.wav";

struct ausrc *g_src = nullptr;
struct auplay *g_play = nullptr;

// Accepts a single path component only. Two dots are refused anywhere, so "a..b.wav" fails as well
// as "../x"; null and empty names fail too, which lets callers pass a device name on unchecked.
bool name_allowed(const char *name)
{
	return name && *name && !std::strchr(name, '/') && !std::strchr(name, '\\') && !std::strstr(name, "..");
}

// Opens a file of the diagnostics folder: for reading (a regular file, no
// link) or as a new file of mode 0600 (the folder is made when missing).
int open_confined(const char *name, bool write, int *fdp)
{
	if (!name_allowed(name))
		return RV_EINVAL;
	char dir[512];
	int err = aufile_dir(dir, sizeof(dir));
	if (err)
		return err;
	// A folder that already exists is fine here; the open below then insists that it is a real
	// directory and not a symbolic link.
	if (write && mkdir(dir, 0700) != 0 && errno != EEXIST)
		return base_errno_from_host(errno);
	const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dfd < 0)
		return base_errno_from_host(errno);
	// O_EXCL makes recording fail with an error when the name exists, so an earlier file is never
	// overwritten. O_NONBLOCK keeps the open for reading from hanging on a FIFO that has no
	// writer.
	const int flags = write ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
				: O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
	// Opening relative to dfd ties the file to the directory just opened, even if its path is
	// renamed meanwhile.
	const int fd = openat(dfd, name, flags, 0600);
	err = fd < 0 ? base_errno_from_host(errno) : 0;
	close(dfd);
	if (err)
		return err;
	struct stat sb;
	// The type is checked on the open descriptor, not on the path, so it describes the very file
	// that will be used.
	if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
		close(fd);
		return RV_EINVAL;
	}
	// Non-blocking mode was only needed for the open; reads use the normal mode again.
	if (!write)
		(void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	*fdp = fd;
	return 0;
}

int open_read(const char *name, struct aufile **afp, struct aufile_prm *prm)
{
	int fd = -1;
	int err = open_confined(name, false, &fd);
	if (!err)
		err = aufile_open_read_fd(afp, prm, fd);
	return err;
}

// ---- source

struct src_st {
	struct aufile *file = nullptr;
	struct aubuf *aubuf = nullptr;
	enum aufmt file_fmt = AUFMT_S16LE;
	uint32_t ptime = DEFAULT_PTIME;
	// Samples per frame counted over all channels, not per channel.
	size_t sampc = 0;
	uint32_t srate = 0;
	uint8_t ch = 0;
	struct tmr tmr = {};
	thrd_t thr{};
	// Shared by the source thread, the timer and the destructor: cleared to stop the thread, or by
	// the thread itself when the buffer runs empty.
	std::atomic<bool> run{false};
	// Set only once the thread exists, so the destructor knows whether there is one to join. It
	// stays set after the thread has ended, because an ended thread must still be joined.
	bool started = false;
	ausrc_read_h *rh = nullptr;
	ausrc_error_h *errh = nullptr;
	void *arg = nullptr;
};

// The join comes first because the thread reads aubuf and calls rh until it sees run cleared. It
// must not run on the source thread, which would then join itself. The explicit destructor call
// matches the placement new in src_alloc().
void src_destructor(void *arg)
{
	auto *st = static_cast<struct src_st *>(arg);
	st->run = false;
	if (st->started)
		(void)thrd_join(st->thr, nullptr);
	tmr_cancel(&st->tmr);
	mem_deref(st->aubuf);
	mem_deref(st->file);
	st->~src_st();
}

int src_thread(void *arg)
{
	auto *st = static_cast<struct src_st *>(arg);
	std::vector<int16_t> buf(st->sampc);
	// Due time of the next frame in milliseconds. It advances by ptime and not from the time of
	// waking, so delays do not add up: with ptime 20 and a start at 1000, a thread held up until
	// 1045 sends the frames due at 1020 and 1040 back to back.
	uint64_t ts = tmr_jiffies();
	while (st->run) {
		const uint64_t now = tmr_jiffies();
		if (ts > now) {
			std::this_thread::sleep_for(std::chrono::milliseconds(4));
			continue;
		}
		struct auframe af;
		auframe_init(&af, AUFMT_S16LE, buf.data(), buf.size(), st->srate, st->ch);
		af.timestamp = ts * 1000;
		aubuf_read_auframe(st->aubuf, &af);
		// Set again so that the handler gets this thread's clock in microseconds, whatever the
		// buffer read left in the field.
		af.timestamp = ts * 1000;
		st->rh(&af, st->arg);
		ts += st->ptime;
		// Checked after delivery, so the frame that empties the buffer still reaches the handler.
		if (!aubuf_cur_size(st->aubuf))
			st->run = false;
	}
	return 0;
}

// Polls run and reports the end from the timer, not from the source thread, where a handler that
// released the source would make the thread join itself. Error number 0 marks a normal end; the
// timer is not started again after it.
void src_timeout(void *arg)
{
	auto *st = static_cast<struct src_st *>(arg);
	if (st->run) {
		tmr_start(&st->tmr, st->ptime ? st->ptime : 40, src_timeout, st);
		return;
	}
	dbg_printf(DBG_INFO, "aufile: end of file\n");
	if (st->errh)
		st->errh(0, "end of file", st->arg);
}

// Decodes the whole file into the audio buffer.
int src_load(struct src_st *st)
{
	std::vector<uint8_t> raw(CHUNK);
	// Sized in samples for the larger case: a chunk of 4096 bytes gives 4096 G.711 samples but
	// only 2048 16-bit ones.
	std::vector<int16_t> pcm(CHUNK);
	for (;;) {
		size_t n = raw.size();
		int err = aufile_read(st->file, raw.data(), &n);
		if (err)
			return err;
		if (!n)
			break;
		size_t sampc;
		switch (st->file_fmt) {
		case AUFMT_S16LE:
			sampc = n / 2;
			// Joins the bytes low first, so 0x34 0x12 becomes 0x1234; an odd last byte is dropped.
			for (size_t i = 0; i < sampc; ++i)
				pcm[i] = (int16_t)(raw[2 * i] | raw[2 * i + 1] << 8);
			break;
		case AUFMT_PCMA:
			sampc = n;
			for (size_t i = 0; i < n; ++i)
				pcm[i] = g711_alaw2lin(raw[i]);
			break;
		case AUFMT_PCMU:
			sampc = n;
			for (size_t i = 0; i < n; ++i)
				pcm[i] = g711_ulaw2lin(raw[i]);
			break;
		default:
			return RV_ENOSYS;
		}
		if (!sampc)
			continue;
		struct auframe af;
		auframe_init(&af, AUFMT_S16LE, pcm.data(), sampc, st->srate, st->ch);
		if ((err = aubuf_write_auframe(st->aubuf, &af)))
			return err;
	}
	dbg_printf(DBG_INFO, "aufile: read end of file\n");
	dbg_printf(DBG_INFO, "aufile: loaded %zu bytes\n", aubuf_cur_size(st->aubuf));
	return 0;
}

int src_alloc(struct ausrc_st **stp, const struct ausrc *as, struct ausrc_prm *prm, const char *dev, ausrc_read_h *rh,
	ausrc_error_h *errh, void *arg)
{
	if (!stp || !as || !prm)
		return RV_EINVAL;
	if (prm->fmt != AUFMT_S16LE) {
		dbg_printf(DBG_WARNING, "aufile: unsupported sample format (%s)\n", aufmt_name((enum aufmt)prm->fmt));
		return RV_ENOTSUP;
	}
	void *mem = mem_zalloc(sizeof(struct src_st), src_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) src_st;
	st->rh = rh;
	st->errh = errh;
	st->arg = arg;
	st->ptime = prm->ptime ? prm->ptime : DEFAULT_PTIME;

	dbg_printf(DBG_INFO, "aufile: loading input file '%s'\n", dev ? dev : "");
	struct aufile_prm fprm = {};
	int err = open_read(dev, &st->file, &fprm);
	if (err) {
		dbg_printf(DBG_WARNING, "aufile: failed to open file '%s' (%m)\n", dev ? dev : "", err);
		mem_deref(st);
		return err;
	}
	dbg_printf(
		DBG_INFO, "aufile: %s: %u Hz, %d channels, %s\n", dev, fprm.srate, fprm.channels, aufmt_name(fprm.fmt));
	// The file decides rate and channels; the caller's values are overwritten and must be read
	// back after the call.
	prm->srate = fprm.srate;
	prm->ch = fprm.channels;
	st->srate = fprm.srate;
	st->ch = fprm.channels;
	st->file_fmt = fprm.fmt;

	// Without a read handler the caller gets only the file's parameters and an open state, with no
	// buffer, timer or thread.
	if (!rh) {
		*stp = reinterpret_cast<struct ausrc_st *>(st);
		return 0;
	}

	// For example 8000 Hz, mono and 20 ms give 8000 * 1 * 20 / 1000 = 160 samples. Zero is refused
	// below, since such frames would never drain the buffer.
	st->sampc = (size_t)st->srate * st->ch * st->ptime / 1000;
	dbg_printf(DBG_INFO, "aufile: audio ptime=%u sampc=%zu\n", st->ptime, st->sampc);
	if (!st->sampc) {
		mem_deref(st);
		return RV_EINVAL;
	}
	if ((err = aubuf_alloc(&st->aubuf, 0, 0)) || (err = src_load(st))) {
		mem_deref(st);
		return err;
	}
	// All audio is in the buffer by now and the thread never touches the file, so it is let go
	// early.
	st->file = static_cast<struct aufile *>(mem_deref(st->file));

	tmr_start(&st->tmr, st->ptime, src_timeout, st);
	st->run = true;
	// The thread may call rh before this function has returned and set *stp.
	err = thread_create_name(&st->thr, "aufile_src", src_thread, st);
	if (err) {
		st->run = false;
		mem_deref(st);
		return err;
	}
	st->started = true;
	*stp = reinterpret_cast<struct ausrc_st *>(st);
	return 0;
}

int src_info(const struct ausrc *, struct ausrc_prm *prm, const char *dev)
{
	if (!prm || !dev || !*dev)
		return RV_EINVAL;
	struct aufile *file = nullptr;
	struct aufile_prm fprm = {};
	const int err = open_read(dev, &file, &fprm);
	if (err) {
		dbg_printf(DBG_WARNING, "aufile: failed to open file '%s' (%m)\n", dev, err);
		return err;
	}
	prm->srate = fprm.srate;
	prm->ch = fprm.channels;
	// Reports the file's own format, which may be G.711, although src_alloc() delivers 16-bit
	// samples only.
	prm->fmt = fprm.fmt;
	prm->duration = aufile_get_length(file, &fprm);
	mem_deref(file);
	return 0;
}

// ---- player

struct play_st {
	struct aufile *file = nullptr;
	std::vector<uint8_t> buf;
	size_t sampc = 0;
	uint32_t ptime = 0;
	struct auplay_prm prm = {};
	thrd_t thr{};
	std::atomic<bool> run{false};
	bool started = false;
	auplay_write_h *wh = nullptr;
	void *arg = nullptr;
};

// Waits for the frame in progress, including its sleep, before the file is released, as the thread
// may still be writing to it.
void play_destructor(void *arg)
{
	auto *st = static_cast<struct play_st *>(arg);
	if (st->started) {
		dbg_printf(DBG_DEBUG, "aufile: stopping playback thread\n");
		st->run = false;
		(void)thrd_join(st->thr, nullptr);
	}
	mem_deref(st->file);
	st->~play_st();
}

int play_thread(void *arg)
{
	auto *st = static_cast<struct play_st *>(arg);
	uint64_t t = tmr_jiffies();
	while (st->run) {
		struct auframe af;
		auframe_init(&af, (enum aufmt)st->prm.fmt, st->buf.data(), st->sampc, st->prm.srate, st->prm.ch);
		af.timestamp = t * 1000;
		st->wh(&af, st->arg);
		// A write error ends the thread without a report; the destructor still joins it.
		if (aufile_write(st->file, st->buf.data(), auframe_size(&af)))
			break;
		t += st->ptime;
		const uint64_t now = tmr_jiffies();
		// Sleeps only when more than 2 ms ahead. With ptime 20 and a start at 1000, a first frame
		// done at 1001 sleeps 19 ms until 1020; a late thread skips the sleep and catches up.
		if (t > now + 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(t - now));
	}
	return 0;
}

int play_alloc(struct auplay_st **stp, const struct auplay *ap, struct auplay_prm *prm, const char *dev,
	auplay_write_h *wh, void *arg)
{
	if (!stp || !ap || !prm || !wh || !prm->ch || !prm->srate || !prm->ptime)
		return RV_EINVAL;
	const size_t ssize = aufmt_sample_size((enum aufmt)prm->fmt);
	if (!ssize)
		return RV_ENOTSUP;
	const char *name = dev && *dev ? dev : DEFAULT_PLAY_FILE;
	void *mem = mem_zalloc(sizeof(struct play_st), play_destructor);
	if (!mem)
		return RV_ENOMEM;
	auto *st = new (mem) play_st;
	st->prm = *prm;
	st->ptime = prm->ptime;
	st->wh = wh;
	st->arg = arg;

	const struct aufile_prm fprm = {prm->srate, prm->ch, (enum aufmt)prm->fmt};
	int fd = -1;
	int err = open_confined(name, true, &fd);
	if (!err)
		err = aufile_open_fd(&st->file, &fprm, fd);
	if (err) {
		dbg_printf(DBG_WARNING, "aufile: could not open %s for writing\n", name);
		mem_deref(st);
		return err;
	}
	// At 16000 Hz, stereo and 20 ms this is 640 samples, hence a buffer of 1280 bytes for 16-bit
	// audio.
	st->sampc = (size_t)prm->srate * prm->ch * prm->ptime / 1000;
	st->buf.assign(st->sampc * ssize, 0);
	dbg_printf(DBG_INFO, "aufile: writing speaker audio to %s\n", name);
	st->run = true;
	err = thread_create_name(&st->thr, "aufile_play", play_thread, st);
	if (err) {
		st->run = false;
		mem_deref(st);
		return err;
	}
	st->started = true;
	*stp = reinterpret_cast<struct auplay_st *>(st);
	return 0;
}

} // namespace

int aufile_dir(char *buf, size_t sz)
{
	if (!buf || !sz)
		return RV_EINVAL;
	char path[512];
	int err = conf_path_get(path, sizeof(path));
	if (err)
		return err;
	return base_snprintf(buf, sz, "%s/diagnostics", path) < 0 ? RV_ENOMEM : 0;
}

int aufile_module_init(void)
{
	int err = ausrc_register(&g_src, uacore_ausrcl(), "aufile", src_alloc);
	if (err)
		return err;
	g_src->infoh = src_info;
	// If the player cannot be registered the source is given back, so a failed init leaves neither
	// behind.
	err = auplay_register(&g_play, uacore_auplayl(), "aufile", play_alloc);
	if (err)
		g_src = static_cast<struct ausrc *>(mem_deref(g_src));
	return err;
}

int aufile_module_close(void)
{
	g_src = static_cast<struct ausrc *>(mem_deref(g_src));
	g_play = static_cast<struct auplay *>(mem_deref(g_play));
	return 0;
}
