/*
 * Carries messages to the thread that runs the event loop, by way of a pipe. mqueue_push writes
 * one fixed-size record, the loop sees the read end become readable, and read_handler checks the
 * record and calls the handler with its id and data. Only the data pointer travels, so what it
 * points to must stay valid until the handler has run.
 */
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/mqueue.h>

#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

struct mqueue {
	int rfd; // pipe read end, -1 when not open
	int wfd; // pipe write end, -1 when not open
	struct fd_handle *fhs;
	mqueue_h *h;
	void *arg;
};

namespace {

constexpr uint32_t mqueue_magic = 0x14553399;

// One message as it travels through the pipe (16 bytes, host order).
struct msg {
	void *data;
	uint32_t magic;
	int32_t id;
};
static_assert(sizeof(msg) == 16);

void destructor(void *data)
{
	auto *mq = static_cast<mqueue *>(data);

	// Stop listening before the descriptor is closed, as its number can be reused at once.
	mq->fhs = fd_close(mq->fhs);
	if (mq->rfd >= 0)
		close(mq->rfd);
	if (mq->wfd >= 0)
		close(mq->wfd);
}

void read_handler(int flags, void *arg)
{
	(void)flags;
	auto *mq = static_cast<mqueue *>(arg);
	msg m;

	// Takes one message per call; an error, such as nothing to read, ends it quietly.
	ssize_t n = read(mq->rfd, &m, sizeof(m));
	if (n < 0)
		return;
	if (n != static_cast<ssize_t>(sizeof(m))) {
		dbg_printf(DBG_WARNING, "mqueue: short read of %d bytes\n", static_cast<int>(n));
		return;
	}
	if (m.magic != mqueue_magic) {
		dbg_printf(DBG_WARNING, "mqueue: bad magic on read (%08x)\n", m.magic);
		return;
	}
	// The handler may release the queue: nothing of it is touched after.
	mq->h(m.id, m.data, mq->arg);
}

} // namespace

int mqueue_alloc(struct mqueue **mqp, mqueue_h *h, void *arg)
{
	if (!mqp || !h)
		return RV_EINVAL;

	auto *mq = static_cast<mqueue *>(mem_zalloc(sizeof(mqueue), destructor));
	if (!mq)
		return RV_ENOMEM;
	// Zeroed memory would mean descriptor 0, which the destructor would close if pipe2 failed.
	mq->rfd = -1;
	mq->wfd = -1;
	mq->h = h;
	mq->arg = arg;

	int fds[2];
	// Non-blocking, so a full pipe makes mqueue_push fail and not stall its caller.
	if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
		int err = base_errno();
		mem_deref(mq);
		return err;
	}
	mq->rfd = fds[0];
	mq->wfd = fds[1];

	int err = fd_listen(&mq->fhs, mq->rfd, FD_READ, read_handler, mq);
	if (err) {
		mem_deref(mq);
		return err;
	}

	*mqp = mq;
	return 0;
}

int mqueue_push(struct mqueue *mq, int id, void *data)
{
	if (!mq)
		return RV_EINVAL;

	msg m;
	std::memset(&m, 0, sizeof(m));
	m.data = data;
	m.magic = mqueue_magic;
	m.id = id;

	// A record this small is written to a pipe whole, so pushes from several threads do not mix.
	ssize_t n = write(mq->wfd, &m, sizeof(m));
	if (n < 0)
		return base_errno();
	if (n != static_cast<ssize_t>(sizeof(m)))
		return RV_EPIPE;
	return 0;
}
