/*
 * Reads and writes WAV files through a reference-counted handle that owns its stdio stream.
 * Opening for reading parses the header up to the first sample, after which reads are limited to
 * the size the header gave. Opening for writing puts out a header with size 0, and writes add up
 * the bytes. Releasing the last reference goes back to fill in the real size and closes the
 * stream, so a written file is complete only after that release.
 */
#include <uacore/auutil.h>

#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mem.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

struct aufile {
	struct aufile_prm prm;
	enum aufile_mode mode;
	size_t datasize;
	size_t nread;
	size_t nwritten;
	FILE *f;
};

namespace {

uint16_t le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | p[1] << 8);
}

// Each byte is widened before the shift, since a high byte shifted by 24 could overflow an int.
// The bytes 44 AC 00 00 give 44100.
uint32_t le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		p[i] = (uint8_t)(v >> (8 * i));
}

int read_exact(FILE *f, void *buf, size_t n)
{
	if (fread(buf, 1, n, f) == n)
		return 0;
	// Separates a failing device from a file that ends too early, which is reported as a malformed
	// message.
	return ferror(f) ? RV_EIO : RV_EBADMSG;
}

// Skips n bytes; a seek that fails (a pipe) reads them instead.
int skip(FILE *f, uint64_t n)
{
	if (!n)
		return 0;
	// The limit keeps n within a 32-bit long. Seeking past the end of a file can succeed, in which
	// case the next read_exact reports the truncation.
	if (n <= (uint64_t)INT32_MAX && fseek(f, (long)n, SEEK_CUR) == 0)
		return 0;
	clearerr(f);
	uint8_t buf[512];
	while (n) {
		const size_t k = n < sizeof(buf) ? (size_t)n : sizeof(buf);
		if (int err = read_exact(f, buf, k))
			return err;
		n -= k;
	}
	return 0;
}

void tag_of(enum aufmt fmt, uint16_t *tag, uint16_t *bps)
{
	switch (fmt) {
	case AUFMT_S16LE:
		*tag = WAV_TAG_PCM;
		*bps = 16;
		break;
	case AUFMT_PCMA:
		*tag = WAV_TAG_ALAW;
		*bps = 8;
		break;
	case AUFMT_PCMU:
		*tag = WAV_TAG_ULAW;
		*bps = 8;
		break;
	// Other formats can still be written, with 0 bits per sample and so a byte rate of 0 in the
	// header.
	default:
		*tag = WAV_TAG_OTHER;
		*bps = 0;
		break;
	}
}

void destructor(void *arg)
{
	auto *af = static_cast<struct aufile *>(arg);
	if (!af->f)
		return;
	// With nothing written, the header from open_write is already right. On a stream that cannot
	// seek the rewrite is skipped and the size stays 0.
	if (af->mode == AUFILE_WRITE && af->nwritten) {
		uint16_t tag, bps;
		tag_of(af->prm.fmt, &tag, &bps);
		if (fseek(af->f, 0, SEEK_SET) == 0)
			(void)wav_header_encode(af->f, tag, af->prm.channels, af->prm.srate, bps, af->nwritten);
	}
	fclose(af->f);
}

int read_header(struct aufile *af, struct aufile_prm *prm)
{
	struct wav_fmt fmt;
	int err = wav_header_decode(&fmt, &af->datasize, af->f);
	if (err)
		return err;
	// Tag and sample width must agree; any other pair is reported as unsupported. prm is filled
	// only after all checks pass.
	if (fmt.tag == WAV_TAG_PCM && fmt.bps == 16)
		af->prm.fmt = AUFMT_S16LE;
	else if (fmt.tag == WAV_TAG_ALAW && fmt.bps == 8)
		af->prm.fmt = AUFMT_PCMA;
	else if (fmt.tag == WAV_TAG_ULAW && fmt.bps == 8)
		af->prm.fmt = AUFMT_PCMU;
	else
		return RV_ENOSYS;
	// A file without rate or channels has no duration and no frame size.
	if (!fmt.srate || !fmt.channels || fmt.channels > 255)
		return RV_EBADMSG;
	af->prm.srate = fmt.srate;
	af->prm.channels = (uint8_t)fmt.channels;
	if (prm)
		*prm = af->prm;
	return 0;
}

// Takes ownership of f at once: it is closed here if allocation fails, and by the destructor
// otherwise, so callers never close it.
int alloc(struct aufile **afp, FILE *f, enum aufile_mode mode)
{
	auto *af = static_cast<struct aufile *>(mem_zalloc(sizeof(struct aufile), destructor));
	if (!af) {
		fclose(f);
		return RV_ENOMEM;
	}
	af->f = f;
	af->mode = mode;
	*afp = af;
	return 0;
}

int open_read(struct aufile **afp, struct aufile_prm *prm, FILE *f)
{
	struct aufile *af = nullptr;
	int err = alloc(&af, f, AUFILE_READ);
	if (err)
		return err;
	err = read_header(af, prm);
	if (err) {
		mem_deref(af);
		return err;
	}
	*afp = af;
	return 0;
}

int open_write(struct aufile **afp, const struct aufile_prm *prm, FILE *f)
{
	struct aufile *af = nullptr;
	int err = alloc(&af, f, AUFILE_WRITE);
	if (err)
		return err;
	// Kept because the destructor needs the format again for the final header.
	af->prm = *prm;
	uint16_t tag, bps;
	tag_of(prm->fmt, &tag, &bps);
	err = wav_header_encode(f, tag, prm->channels, prm->srate, bps, 0);
	if (err) {
		mem_deref(af);
		return err;
	}
	*afp = af;
	return 0;
}

} // namespace

int wav_header_encode(FILE *f, uint16_t tag, uint16_t channels, uint32_t srate, uint16_t bps, size_t datasize)
{
	if (!f)
		return RV_EINVAL;
	uint8_t h[44];
	std::memcpy(h, "RIFF", 4);
	// The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 plus the data.
	put32(h + 4, (uint32_t)(datasize + 36));
	std::memcpy(h + 8, "WAVEfmt ", 8);
	put32(h + 16, 16);
	put16(h + 20, tag);
	put16(h + 22, channels);
	put32(h + 24, srate);
	// For 48000 Hz, 2 channels and 16 bits this is 192000 bytes a second, and the block size below
	// is 4. The 64-bit product avoids overflow before the division.
	put32(h + 28, (uint32_t)((uint64_t)channels * srate * bps / 8));
	put16(h + 32, (uint16_t)(channels * bps / 8));
	put16(h + 34, bps);
	std::memcpy(h + 36, "data", 4);
	put32(h + 40, (uint32_t)datasize);
	if (fwrite(h, 1, sizeof(h), f) != sizeof(h) || ferror(f))
		return RV_EIO;
	return 0;
}

int wav_header_decode(struct wav_fmt *fmt, size_t *datasize, FILE *f)
{
	if (!fmt || !datasize || !f)
		return RV_EINVAL;
	uint8_t h[12];
	int err = read_exact(f, h, sizeof(h));
	if (err)
		return err;
	if (std::memcmp(h, "RIFF", 4)) {
		(void)base_fprintf(stderr, "aufile: expected RIFF (%b)\n", h, (size_t)4);
		return RV_EBADMSG;
	}
	const uint32_t riff_size = le32(h + 4);
	if (std::memcmp(h + 8, "WAVE", 4)) {
		(void)base_fprintf(stderr, "aufile: expected WAVE (%b)\n", h + 8, (size_t)4);
		return RV_EBADMSG;
	}

	uint8_t c[8];
	if ((err = read_exact(f, c, sizeof(c))))
		return err;
	// The format chunk must come first; other chunks are accepted only after it.
	if (std::memcmp(c, "fmt ", 4)) {
		(void)base_fprintf(stderr, "aufile: expected fmt (%b)\n", c, (size_t)4);
		return RV_EBADMSG;
	}
	const uint32_t fmt_size = le32(c + 4);
	if (fmt_size < 16 || fmt_size > riff_size)
		return RV_EBADMSG;
	uint8_t b[16];
	if ((err = read_exact(f, b, sizeof(b))))
		return err;
	fmt->tag = le16(b);
	fmt->channels = le16(b + 2);
	fmt->srate = le32(b + 4);
	fmt->byterate = le32(b + 8);
	fmt->block_align = le16(b + 12);
	fmt->bps = le16(b + 14);
	// The rest of the chunk (an extension and its size word), with the pad
	// byte of an odd-sized chunk.
	if ((err = skip(f, (uint64_t)fmt_size - 16 + (fmt_size & 1))))
		return err;

	// Passes over chunks until "data" and leaves the stream at the first sample. A file without
	// one ends the loop through the read error.
	for (;;) {
		if ((err = read_exact(f, c, sizeof(c))))
			return err;
		const uint32_t size = le32(c + 4);
		if (size > riff_size) {
			(void)base_fprintf(stderr, "chunk size too large (%u > %u)\n", size, riff_size);
			return RV_EBADMSG;
		}
		if (!std::memcmp(c, "data", 4)) {
			*datasize = size;
			return 0;
		}
		if ((err = skip(f, (uint64_t)size + (size & 1))))
			return err;
	}
}

int aufile_open(struct aufile **afp, struct aufile_prm *prm, const char *filename, enum aufile_mode mode)
{
	if (!afp || !filename)
		return RV_EINVAL;
	if (mode != AUFILE_READ && mode != AUFILE_WRITE)
		return RV_ENOSYS;
	// Checked before fopen, because "wb" would already have emptied an existing file.
	if (mode == AUFILE_WRITE && !prm)
		return RV_EINVAL;
	FILE *f = fopen(filename, mode == AUFILE_READ ? "rb" : "wb");
	if (!f)
		return base_errno_from_host(errno);
	return mode == AUFILE_READ ? open_read(afp, prm, f) : open_write(afp, prm, f);
}

int aufile_open_fd(struct aufile **afp, const struct aufile_prm *prm, int fd)
{
	if (!afp || !prm || fd < 0)
		return RV_EINVAL;
	FILE *f = fdopen(fd, "wb");
	if (!f) {
		// errno is saved first, since close may change it. The descriptor is consumed on every
		// path except the argument check.
		const int err = base_errno_from_host(errno);
		close(fd);
		return err;
	}
	return open_write(afp, prm, f);
}

int aufile_open_read_fd(struct aufile **afp, struct aufile_prm *prm, int fd)
{
	if (!afp || fd < 0)
		return RV_EINVAL;
	FILE *f = fdopen(fd, "rb");
	if (!f) {
		const int err = base_errno_from_host(errno);
		close(fd);
		return err;
	}
	return open_read(afp, prm, f);
}

int aufile_read(struct aufile *af, uint8_t *p, size_t *sz)
{
	if (!af || !p || !sz || af->mode != AUFILE_READ)
		return RV_EINVAL;
	// Bytes beyond the data chunk are never returned as samples. With 1000 bytes in total and 960
	// read, a request for 320 yields 40; after that *sz becomes 0, which marks the end.
	const size_t left = af->datasize - af->nread;
	const size_t want = *sz < left ? *sz : left;
	const size_t n = want ? fread(p, 1, want, af->f) : 0;
	if (n < want && ferror(af->f))
		return RV_EIO;
	af->nread += n;
	*sz = n;
	return 0;
}

int aufile_write(struct aufile *af, const uint8_t *p, size_t sz)
{
	if (!af || !p || af->mode != AUFILE_WRITE)
		return RV_EINVAL;
	if (fwrite(p, 1, sz, af->f) != sz)
		return RV_EIO;
	af->nwritten += sz;
	return 0;
}

size_t aufile_get_size(const struct aufile *af)
{
	if (!af)
		return 0;
	return af->mode == AUFILE_READ ? af->datasize : af->nwritten;
}

uint32_t aufile_get_length(const struct aufile *af, const struct aufile_prm *prm)
{
	if (!af || !prm)
		return 0;
	// The duration is in milliseconds and uses the caller's prm, not the file's. 32000 bytes of
	// 16-bit mono at 8000 Hz give 32000 * 1000 / 16000 = 2000.
	const uint64_t d = (uint64_t)aufmt_sample_size(prm->fmt) * prm->channels * prm->srate;
	if (!d)
		return 0;
	return (uint32_t)((uint64_t)aufile_get_size(af) * 1000 / d);
}
