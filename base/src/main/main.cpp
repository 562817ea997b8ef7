/*
 * Runs event loops that serve descriptors, timers, caught signals and a worker pool. The state
 * sits in a base_ctx that base_thread_init makes for the calling thread; a thread without one
 * falls back to the main context. fd_listen registers a handle, and base_main then waits with
 * epoll or select, calls the handlers, frees closed handles and runs the timers until base_cancel
 * clears the running flag or an error ends it. The loop mutex is held except during the wait,
 * which gives other threads their chance to register. pollgen tells a running dispatch that its
 * tables were replaced.
 */
#include <base/async.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>
#include <base/net.h>
#include <base/thread.h>
#include <base/tls.h>
#include <base/tmr.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include "ctx.h"

// One registration. After fd_close it stays allocated with a null fh until release_closed frees
// it, because events already fetched from the kernel may still point to it.
struct fd_handle {
	int index; // slot in the select table, -1 when not in it
	int fd;
	int flags; // wanted events; 0 after fd_close
	fd_h *fh;
	void *arg;
	fd_handle *next; // in the context's list of closed handles
	bool in_epoll;   // added to the epoll set of its context
};

namespace {

constexpr int default_maxfds = 1024;
// Cap for a maximum taken from an unlimited open-file limit.
constexpr int rlimit_maxfds_cap = 1 << 20;

// ctx_key is valid only once key_init has run. ctx_own sees to that, so code that touches the key
// directly must come after a ctx_own call or run from the key's destructor.
once_flag key_once = ONCE_FLAG_INIT;
tss_t ctx_key;
std::atomic<base_ctx *> main_ctx{nullptr};

// Guards the async pool pointer of every context: pools may be looked up
// from any thread.
std::mutex async_lock;

// Context whose base_main caught the signals.
std::atomic<base_ctx *> signal_ctx{nullptr};

void ctx_tss_dtor(void *val);

void key_init(void)
{
	if (tss_create(&ctx_key, ctx_tss_dtor) != thrd_success) {
		dbg_printf(DBG_WARNING, "main: tss_create failed\n");
		std::exit(12);
	}
}

base_ctx *ctx_own(void)
{
	call_once(&key_once, key_init);
	return static_cast<base_ctx *>(tss_get(ctx_key));
}

// The field is a plain int in the shared struct, but base_cancel may write it from another thread,
// so it must be accessed through this atomic view.
std::atomic_ref<int> running_of(base_ctx *ctx)
{
	return std::atomic_ref<int>(ctx->polling);
}

std::atomic_ref<int> sig_of(base_ctx *ctx)
{
	return std::atomic_ref<int>(ctx->sig);
}

// Descriptor registration belongs to the loop's own thread. Another thread
// that registers on a context (the main one it falls back to) takes the
// loop mutex, which the loop holds except while it waits in the kernel.
class ForeignLock {
public:
	explicit ForeignLock(base_ctx *ctx)
	{
		// On the loop's own thread m_ stays null, and the destructor then unlocks nothing.
		if (ctx && ctx->mutexp && !pthread_equal(ctx->tid, thrd_current())) {
			m_ = ctx->mutexp;
			mtx_lock(m_);
		}
	}
	~ForeignLock()
	{
		if (m_)
			mtx_unlock(m_);
	}
	ForeignLock(const ForeignLock &) = delete;
	ForeignLock &operator=(const ForeignLock &) = delete;

private:
	mtx_t *m_ = nullptr;
};

void release_closed(base_ctx *ctx)
{
	while (ctx->closed) {
		fd_handle *fh = ctx->closed;
		ctx->closed = fh->next;
		mem_deref(fh);
	}
}

// Puts the context back to its unconfigured state but leaves the handles alone. Their in_epoll and
// index can therefore be stale afterwards, which is why epoll_apply handles ENOENT and fd_close
// checks a slot before clearing it.
void poll_teardown(base_ctx *ctx)
{
	ctx->maxfds = 0;
	ctx->nfds = 0;
	ctx->method = METHOD_NULL;
	std::free(ctx->fhsv);
	ctx->fhsv = nullptr;
	std::free(ctx->events);
	ctx->events = nullptr;
	if (ctx->epfd >= 0) {
		close(ctx->epfd);
		ctx->epfd = -1;
	}
	// Stops a dispatch in progress before it reads the tables freed above.
	++ctx->pollgen;
}

// Grows the allocated tables to the current maximum.
int poll_resize(base_ctx *ctx, int oldmax)
{
	// epoll_wait is told it may fill maxfds entries, so this array has to follow the maximum in
	// both directions. If realloc fails the old block stays valid, and fd_setsize puts the old
	// maximum back.
	if (ctx->events && ctx->maxfds != oldmax) {
		void *p = std::realloc(ctx->events, sizeof(struct epoll_event) * static_cast<size_t>(ctx->maxfds));
		if (!p)
			return RV_ENOMEM;
		ctx->events = static_cast<struct epoll_event *>(p);
		++ctx->pollgen;
	}
	if (ctx->fhsv && ctx->maxfds > oldmax) {
		void *p = std::realloc(ctx->fhsv, sizeof(fd_handle *) * static_cast<size_t>(ctx->maxfds));
		if (!p)
			return RV_ENOMEM;
		ctx->fhsv = static_cast<fd_handle **>(p);
		// A null slot means free, so the new part must be cleared: growing from 512 to 1024 zeroes
		// slots 512 to 1023.
		std::memset(ctx->fhsv + oldmax, 0, sizeof(fd_handle *) * static_cast<size_t>(ctx->maxfds - oldmax));
		++ctx->pollgen;
	}
	return 0;
}

// Creates only what does not exist yet, so fd_listen can go through here on each call without
// disturbing a running set-up.
int poll_setup_method(base_ctx *ctx)
{
	if (!ctx->maxfds) {
		dbg_printf(DBG_WARNING, "main: poll init: maxfds is 0\n");
		return RV_EINVAL;
	}

	switch (ctx->method) {
	case METHOD_EPOLL:
		if (!ctx->events) {
			ctx->events = static_cast<struct epoll_event *>(
				std::calloc(static_cast<size_t>(ctx->maxfds), sizeof(struct epoll_event)));
			if (!ctx->events)
				return RV_ENOMEM;
		}
		if (ctx->epfd < 0) {
			ctx->epfd = epoll_create1(EPOLL_CLOEXEC);
			if (ctx->epfd < 0)
				return base_errno();
		}
		return 0;

	case METHOD_SELECT:
		if (ctx->maxfds > FD_SETSIZE) {
			dbg_printf(DBG_WARNING, "main: SELECT: maxfds > FD_SETSIZE\n");
			return RV_EMFILE;
		}
		if (!ctx->fhsv) {
			ctx->fhsv = static_cast<fd_handle **>(
				std::calloc(static_cast<size_t>(ctx->maxfds), sizeof(fd_handle *)));
			if (!ctx->fhsv)
				return RV_ENOMEM;
		}
		return 0;

	default:
		dbg_printf(DBG_WARNING, "main: poll init: no method\n");
		return RV_EINVAL;
	}
}

// Polling set-up of the first fd_listen and of base_main.
int poll_setup(base_ctx *ctx)
{
	if (!ctx->maxfds)
		ctx->maxfds = default_maxfds;
	if (ctx->method == METHOD_NULL)
		ctx->method = poll_method_best();

	int err = poll_setup_method(ctx);
	// A failure also resets the maximum and the method, so the next attempt starts from the
	// defaults or may choose another method.
	if (err)
		poll_teardown(ctx);
	return err;
}

uint32_t epoll_mask(int flags)
{
	uint32_t ev = 0;
	if (flags & FD_READ)
		ev |= EPOLLIN | EPOLLRDHUP;
	if (flags & FD_WRITE)
		ev |= EPOLLOUT;
	return ev;
}

// Applies the handle's flags to the epoll set. The exception flag needs no
// interest of its own: errors and hang-ups come with read or write interest.
int epoll_apply(base_ctx *ctx, fd_handle *fh)
{
	struct epoll_event ev = {};
	ev.events = epoll_mask(fh->flags);
	ev.data.ptr = fh;

	if (!ev.events) {
		if (fh->in_epoll) {
			epoll_ctl(ctx->epfd, EPOLL_CTL_DEL, fh->fd, nullptr);
			fh->in_epoll = false;
		}
		return 0;
	}

	int op = fh->in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
	int r = epoll_ctl(ctx->epfd, op, fh->fd, &ev);
	// after the polling state was set up anew, the handle is in no set
	if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
		r = epoll_ctl(ctx->epfd, EPOLL_CTL_ADD, fh->fd, &ev);
	if (r != 0) {
		int err = base_errno();
		dbg_printf(DBG_WARNING, "main: set: [fd=%d, flags=%x] epoll_ctl: %m\n", fh->fd, fh->flags, err);
		return err;
	}
	fh->in_epoll = true;
	return 0;
}

// select keeps no registration in the kernel. The table slot is the registration, and poll_wait
// rebuilds the sets from the handles' flags each time, so a handle that has a slot needs no work
// when its flags change.
int select_apply(base_ctx *ctx, fd_handle *fh)
{
	if (fh->index >= 0)
		return 0;
	// FD_SET on such a descriptor would write outside the fixed-size set.
	if (fh->fd >= FD_SETSIZE)
		return RV_ERANGE;
	for (int i = 0; i < ctx->maxfds; ++i) {
		if (!ctx->fhsv[i]) {
			ctx->fhsv[i] = fh;
			fh->index = i;
			return 0;
		}
	}
	return RV_ERANGE;
}

// Event flags of one epoll event for a handle that wants `wanted`. Like the
// read and write filters of a kernel event queue, an error or hang-up also
// marks whichever of reading and writing is wanted.
int epoll_flags(uint32_t ev, int wanted)
{
	int flags = 0;
	if (ev & EPOLLIN)
		flags |= FD_READ;
	if (ev & EPOLLOUT)
		flags |= FD_WRITE;
	// For example, a hang-up on a handle that wants only FD_READ gives FD_EXCEPT | FD_READ, so a
	// handler that looks only at FD_READ still acts on it.
	if (ev & (EPOLLERR | EPOLLHUP))
		flags |= FD_EXCEPT | (wanted & (FD_READ | FD_WRITE));
	if (ev & EPOLLRDHUP)
		flags |= FD_EXCEPT;
	return flags;
}

// One wait; returns the number of ready entries or -1 with errno set.
int poll_wait(base_ctx *ctx, uint64_t timeout, fd_set *rfds, fd_set *wfds, fd_set *efds)
{
	if (ctx->method == METHOD_EPOLL) {
		// A timeout of 0 means no limit here, which epoll_wait spells -1. Larger values than an
		// int can hold are cut to INT_MAX; the loop then simply comes round again.
		int to = timeout ? (timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout)) : -1;
		return epoll_wait(ctx->epfd, ctx->events, ctx->maxfds, to);
	}

	FD_ZERO(rfds);
	FD_ZERO(wfds);
	FD_ZERO(efds);
	int nfds = 0;
	for (int i = 0; i < ctx->maxfds; ++i) {
		fd_handle *fh = ctx->fhsv[i];
		if (!fh || !fh->flags)
			continue;
		if (fh->flags & FD_READ)
			FD_SET(fh->fd, rfds);
		if (fh->flags & FD_WRITE)
			FD_SET(fh->fd, wfds);
		if (fh->flags & FD_EXCEPT)
			FD_SET(fh->fd, efds);
		if (fh->fd + 1 > nfds)
			nfds = fh->fd + 1;
	}
	struct timeval tv;
	struct timeval *tvp = nullptr;
	if (timeout) {
		// Milliseconds are split for select: 1500 becomes 1 second and 500000 microseconds.
		tv.tv_sec = static_cast<time_t>(timeout / 1000);
		tv.tv_usec = static_cast<suseconds_t>((timeout % 1000) * 1000);
		tvp = &tv;
	}
	return select(nfds, rfds, wfds, efds, tvp);
}

void dispatch(base_ctx *ctx, int n, fd_set *rfds, fd_set *wfds, fd_set *efds)
{
	// A handler may call fd_setsize and so move or free the tables. The loops below compare this
	// generation before each step and give up the rest of the batch when it has changed.
	const uint64_t gen = ctx->pollgen;

	if (ctx->method == METHOD_EPOLL) {
		for (int i = 0; i < n && ctx->pollgen == gen; ++i) {
			auto *fh = static_cast<fd_handle *>(ctx->events[i].data.ptr);
			if (!fh || !fh->fh)
				continue; // closed in this batch
			int flags = epoll_flags(ctx->events[i].events, fh->flags);
			if (!flags) {
				dbg_printf(DBG_WARNING, "main: epoll: no flags fd=%d\n", fh->fd);
				continue;
			}
			fh->fh(flags, fh->arg);
		}
		return;
	}

	for (int i = 0; i < ctx->maxfds && n > 0 && ctx->pollgen == gen; ++i) {
		fd_handle *fh = ctx->fhsv[i];
		if (!fh || !fh->fh)
			continue;
		int flags = 0;
		if (FD_ISSET(fh->fd, rfds))
			flags |= FD_READ;
		if (FD_ISSET(fh->fd, wfds))
			flags |= FD_WRITE;
		if (FD_ISSET(fh->fd, efds))
			flags |= FD_EXCEPT;
		// An earlier handler in this batch may have changed what this handle wants, so events it
		// no longer asks for are dropped.
		flags &= fh->flags;
		if (!flags)
			continue;
		// select counts bits, not handles: a descriptor that is both readable and writable adds 2
		// to n but takes off only 1 here. The scan may thus run on to the end of the table, but it
		// does not stop too soon.
		--n;
		fh->fh(flags, fh->arg);
	}
}

// Runs in signal context, so it does no more than atomic loads and stores; base_main calls the
// user's handler later. Only the last signal is kept if several arrive before the loop looks.
void signal_catch(int sig)
{
	base_ctx *ctx = signal_ctx.load();
	if (ctx)
		sig_of(ctx).store(sig);
}

void signals_install(base_ctx *ctx)
{
	// Set before the handlers go in, so that a signal arriving at once finds its context. There is
	// one such pointer for the process: the latest base_main given a signal handler receives the
	// signals.
	signal_ctx.store(ctx);
	struct sigaction sa = {};
	sa.sa_handler = signal_catch;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // persistent handler, no restart: the wait returns EINTR
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGALRM, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
}

void ctx_destructor(void *data)
{
	auto *ctx = static_cast<base_ctx *>(data);

	// Cleared only if it still names this context, so that a later signal does not write to freed
	// memory and another loop's entry is kept.
	base_ctx *expected = ctx;
	signal_ctx.compare_exchange_strong(expected, nullptr);

	poll_teardown(ctx);
	release_closed(ctx);
	mem_deref(ctx->mutex);
	mem_deref(ctx->async);
	mem_deref(ctx->tmrl);
}

// Releases a context that is no longer the thread's own. The async pool
// goes first while the context is still current, so its queue and timer
// leave this context's loop.
void ctx_release(base_ctx *ctx)
{
	struct base_async *pool;

	// When a thread exits, the slot is already null by the time its destructor runs, so the
	// context is made current again for the pool's teardown.
	tss_set(ctx_key, ctx);
	{
		std::lock_guard<std::mutex> g(async_lock);
		pool = ctx->async;
		ctx->async = nullptr;
	}
	// Dropped outside async_lock, so that the lock is not held while the pool is torn down.
	mem_deref(pool);
	tss_set(ctx_key, nullptr);

	// Only the main context matches here; releasing another one leaves main_ctx as it is.
	base_ctx *expected = ctx;
	main_ctx.compare_exchange_strong(expected, nullptr);
	mem_deref(ctx);
}

void ctx_tss_dtor(void *val)
{
	if (val)
		ctx_release(static_cast<base_ctx *>(val));
}

// Takes a reference to the context's pool, creating one with 4 workers when
// asked and none exists. A thread creating the pool of another thread's
// context (base_thread_async_main) registers the pool's queue on that loop,
// so it holds that loop's mutex first (lock order: loop mutex, async_lock).
int async_get(base_ctx *ctx, bool create, struct base_async **poolp)
{
	{
		std::lock_guard<std::mutex> g(async_lock);
		if (ctx->async) {
			*poolp = static_cast<struct base_async *>(mem_ref(ctx->async));
			return 0;
		}
		if (!create)
			return RV_ENOENT;
	}

	// async_lock had to be released to keep the lock order, and another thread may have created
	// the pool in between, so the pointer is tested again below.
	ForeignLock fl(ctx);
	std::lock_guard<std::mutex> g(async_lock);
	if (!ctx->async) {
		// The pool's queue joins the loop of ctx, which for a foreign
		// context is not the calling thread's own.
		base_ctx *own = ctx_own();
		if (own != ctx)
			tss_set(ctx_key, ctx);
		int err = base_async_alloc(&ctx->async, 4);
		if (own != ctx)
			tss_set(ctx_key, own);
		if (err)
			return err;
	}
	*poolp = static_cast<struct base_async *>(mem_ref(ctx->async));
	return 0;
}

int async_queue(base_ctx *ctx, const void *id, base_async_work_h *work, base_async_h *cb, void *arg)
{
	// The reference from async_get keeps the pool alive during the call even if
	// base_thread_async_close drops the context's own reference meanwhile.
	struct base_async *pool = nullptr;
	int err = async_get(ctx, true, &pool);
	if (err)
		return err;
	err = base_async(pool, id, work, cb, arg);
	mem_deref(pool);
	return err;
}

} // namespace

base_ctx *base_ctx_get(void)
{
	base_ctx *ctx = ctx_own();
	return ctx ? ctx : main_ctx.load();
}

struct tmrl *base_tmrl_get(void)
{
	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: base_tmrl_get: loop not ready\n");
		return nullptr;
	}
	return ctx->tmrl;
}

int base_thread_init(void)
{
	if (ctx_own()) {
		dbg_printf(DBG_NOTICE, "main: thread_init: already added for thread\n");
		return 0;
	}

	auto *ctx = static_cast<base_ctx *>(mem_zalloc(sizeof(base_ctx), ctx_destructor));
	if (!ctx)
		return RV_ENOMEM;
	// Zeroed memory would leave 0 here, a valid descriptor that poll_teardown would close if a
	// step below failed.
	ctx->epfd = -1;

	int err = mutex_alloc_tp(&ctx->mutex, mtx_recursive);
	if (err) {
		dbg_printf(DBG_WARNING, "main: thread_init: mtx_init error\n");
		mem_deref(ctx);
		return err;
	}
	ctx->mutexp = ctx->mutex;

	err = tmrl_alloc(&ctx->tmrl);
	if (err) {
		dbg_printf(DBG_WARNING, "main: thread_init: tmrl_alloc error\n");
		mem_deref(ctx);
		return err;
	}
	ctx->tid = thrd_current();

	// The first thread to get here while there is no main context supplies it; for later threads
	// the exchange fails and changes nothing.
	base_ctx *expected = nullptr;
	main_ctx.compare_exchange_strong(expected, ctx);

	if (tss_set(ctx_key, ctx) != thrd_success) {
		dbg_printf(DBG_WARNING, "main: thread_init: tss_set error\n");
		expected = ctx;
		main_ctx.compare_exchange_strong(expected, nullptr);
		mem_deref(ctx);
		return RV_ENOMEM;
	}
	return 0;
}

void base_thread_close(void)
{
	base_ctx *ctx = ctx_own();
	if (ctx)
		ctx_release(ctx);
}

int base_init(void)
{
	if (OPENSSL_init_ssl(0, nullptr) != 1)
		return RV_ENOMEM;

	int err = openssl_init();
	if (err)
		return err;

	err = net_sock_init();
	if (err) {
		net_sock_close();
		return err;
	}

	return base_thread_init();
}

// The polling state goes first because fd_setsize finds the context through the thread's slot,
// which base_thread_close empties.
void base_close(void)
{
	(void)fd_setsize(0); // teardown: nothing left to report to
	net_sock_close();
	base_thread_close();
}

// Zero tears the polling state down, a negative n takes the maximum from the open-file limit, and
// a positive n counts only while no maximum is set. After fd_setsize(1024), for instance,
// fd_setsize(2048) returns 0 and the maximum stays 1024.
int fd_setsize(int n)
{
	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: fd_setsize: loop not ready\n");
		return RV_EINVAL;
	}

	if (n == 0) {
		poll_teardown(ctx);
		return 0;
	}

	const int oldmax = ctx->maxfds;
	if (n < 0) {
		struct rlimit lim;
		if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
			int err = base_errno();
			dbg_printf(DBG_WARNING, "main: fd_setsize: error rlimit: %m\n", err);
			return err;
		}
		if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > static_cast<rlim_t>(rlimit_maxfds_cap))
			ctx->maxfds = rlimit_maxfds_cap;
		else
			ctx->maxfds = static_cast<int>(lim.rlim_cur);
		if (ctx->maxfds < 1)
			ctx->maxfds = 1;
	} else if (!ctx->maxfds) {
		ctx->maxfds = n;
	}

	// A select table already in use cannot pass FD_SETSIZE, so the old maximum is restored before
	// anything is resized.
	if (ctx->method == METHOD_SELECT && ctx->fhsv && ctx->maxfds > FD_SETSIZE) {
		dbg_printf(DBG_WARNING, "main: SELECT: maxfds > FD_SETSIZE\n");
		ctx->maxfds = oldmax;
		return RV_EMFILE;
	}

	int err = poll_resize(ctx, oldmax);
	if (err)
		ctx->maxfds = oldmax;
	return err;
}

void fd_stats(int *count, int *max)
{
	const base_ctx *ctx = base_ctx_get();
	if (count)
		*count = ctx ? ctx->nfds : 0;
	// Before set-up this reports the default that poll_setup would choose.
	if (max)
		*max = !ctx ? 0 : ctx->maxfds ? ctx->maxfds : default_maxfds;
}

// The method can be chosen once, and before the first fd_listen or base_main, since either settles
// on the best one. After fd_setsize(0) it can be chosen again.
int poll_method_set(enum poll_method method)
{
	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: poll_method_set: loop not ready\n");
		return RV_EINVAL;
	}
	if (ctx->method != METHOD_NULL) {
		dbg_printf(DBG_WARNING, "main: poll_method_set: already set\n");
		return RV_EINVAL;
	}
	if (method != METHOD_SELECT && method != METHOD_EPOLL) {
		dbg_printf(DBG_WARNING, "main: poll method not supported: '%s'\n", poll_method_name(method));
		return RV_EINVAL;
	}
	ctx->method = method;
	return poll_setup(ctx);
}

enum poll_method poll_method_best(void)
{
	return METHOD_EPOLL;
}

const char *poll_method_name(enum poll_method method)
{
	switch (method) {
	case METHOD_SELECT:
		return "select";
	case METHOD_EPOLL:
		return "epoll";
	case METHOD_KQUEUE:
		return "kqueue";
	default:
		return "???";
	}
}

int fd_count(void)
{
	base_ctx *ctx = base_ctx_get();
	return ctx ? ctx->nfds : 0;
}

// With a null *fhp this makes a new handle; otherwise it changes the flags, handler and argument
// of the existing one, which must be for the same fd. *fhp is written only on success.
int fd_listen(struct fd_handle **fhp, int fd, int flags, fd_h *fh, void *arg)
{
	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: fd_listen: loop not ready\n");
		return RV_EINVAL;
	}
	if (!fhp || !flags || !fh)
		return RV_EINVAL;
	if (fd == -1) {
		dbg_printf(DBG_WARNING, "main: fd_listen: corrupt fd %d\n", fd);
		return RV_EBADF;
	}

	ForeignLock fl(ctx);
	int err = poll_setup(ctx);
	if (err)
		return err;

	fd_handle *fhs = *fhp;
	const bool made = !fhs;
	if (made) {
		fhs = static_cast<fd_handle *>(mem_zalloc(sizeof(fd_handle), nullptr));
		if (!fhs)
			return RV_ENOMEM;
		fhs->index = -1;
		fhs->fd = fd;
		// The handle is counted before it is registered, so each failure path from here on has to
		// take the count back.
		if (++ctx->nfds > ctx->maxfds) {
			--ctx->nfds;
			mem_deref(fhs);
			dbg_printf(DBG_WARNING, "main: fd_listen maxfds reached %d > %d\n", ctx->nfds + 1, ctx->maxfds);
			dbg_printf(DBG_WARNING, "main: fd_listen err: fd=%d flags=0x%02x (%m)\n", fd, flags, RV_EMFILE);
			return RV_EMFILE;
		}
	} else if (fhs->fd != fd) {
		dbg_printf(DBG_WARNING, "main: fd_listen: fhs reuse conflict %d\n", fd);
		return RV_EBADF;
	}

	// Kept so that a failed change leaves an existing handle with its previous flags and handler.
	const int oldflags = fhs->flags;
	fd_h *const oldfh = fhs->fh;
	void *const oldarg = fhs->arg;
	fhs->flags = flags;
	fhs->fh = fh;
	fhs->arg = arg;

	err = ctx->method == METHOD_EPOLL ? epoll_apply(ctx, fhs) : select_apply(ctx, fhs);
	if (err) {
		dbg_printf(DBG_WARNING, "main: fd_listen err: fd=%d flags=0x%02x (%m)\n", fd, flags, err);
		if (made) {
			--ctx->nfds;
			mem_deref(fhs);
		} else {
			fhs->flags = oldflags;
			fhs->fh = oldfh;
			fhs->arg = oldarg;
		}
		return err;
	}

	*fhp = fhs;
	return 0;
}

// Ends the registration but leaves the descriptor itself open. The result is null in every case,
// so a caller can clear its pointer in the same statement.
struct fd_handle *fd_close(struct fd_handle *fhs)
{
	if (!fhs)
		return nullptr;

	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		mem_deref(fhs);
		return nullptr;
	}
	ForeignLock fl(ctx);

	// With fh null, dispatch skips the handle even if an event for it was already fetched.
	fhs->flags = 0;
	fhs->fh = nullptr;
	fhs->arg = nullptr;

	if (fhs->in_epoll) {
		if (ctx->epfd >= 0 && epoll_ctl(ctx->epfd, EPOLL_CTL_DEL, fhs->fd, nullptr) != 0)
			dbg_printf(DBG_WARNING, "main: fd_close err: fd=%d (%m)\n", fhs->fd, base_errno());
		fhs->in_epoll = false;
	}
	if (fhs->index >= 0) {
		if (ctx->fhsv && fhs->index < ctx->maxfds && ctx->fhsv[fhs->index] == fhs)
			ctx->fhsv[fhs->index] = nullptr;
		fhs->index = -1;
	}

	fhs->next = ctx->closed;
	ctx->closed = fhs;
	// poll_teardown sets the count to 0 while handles may still exist, so closing one afterwards
	// must not take it below zero.
	if (ctx->nfds > 0)
		--ctx->nfds;
	return nullptr;
}

int base_main(base_signal_h *signalh)
{
	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: base_main: loop not ready\n");
		return RV_EINVAL;
	}

	int expected = 0;
	// The exchange lets one caller in at a time; a second thread, or a handler calling base_main
	// again, gets RV_EALREADY.
	if (!running_of(ctx).compare_exchange_strong(expected, 1)) {
		dbg_printf(DBG_WARNING, "main: main loop already polling\n");
		return RV_EALREADY;
	}

	if (signalh)
		signals_install(ctx);

	if (mtx_lock(ctx->mutexp) != thrd_success)
		dbg_printf(DBG_WARNING, "main: base_lock error\n");

	int err = poll_setup(ctx);
	if (err) {
		mtx_unlock(ctx->mutexp);
		running_of(ctx).store(0);
		return err;
	}

	fd_set rfds, wfds, efds;
	for (;;) {
		int sig = sig_of(ctx).exchange(0);
		if (sig && signalh)
			signalh(sig);

		// Tested after signalh, so a signal handler that calls base_cancel ends the loop without
		// another wait.
		if (!running_of(ctx).load())
			break;

		// A handler that calls fd_setsize(0) leaves no method behind, and the loop then ends with
		// RV_EINVAL.
		if (ctx->method != METHOD_EPOLL && ctx->method != METHOD_SELECT) {
			dbg_printf(DBG_WARNING, "main: no polling method set\n");
			err = RV_EINVAL;
			break;
		}

		uint64_t timeout = tmr_next_timeout(ctx->tmrl);

		if (mtx_unlock(ctx->mutexp) != thrd_success)
			dbg_printf(DBG_WARNING, "main: base_unlock error\n");
		int n = poll_wait(ctx, timeout, &rfds, &wfds, &efds);
		// The error is saved at once, before the lock call below can change errno.
		int werr = n < 0 ? base_errno() : 0;
		if (mtx_lock(ctx->mutexp) != thrd_success)
			dbg_printf(DBG_WARNING, "main: base_lock error\n");

		if (n < 0) {
			// A caught signal interrupts the wait with EINTR; going back to the top delivers it.
			if (werr == RV_EINTR || werr == RV_EBADF)
				continue;
			err = werr;
			break;
		}

		dispatch(ctx, n, &rfds, &wfds, &efds);
		// Must follow dispatch, because the fetched events hold plain pointers to these handles.
		// Those closed by a timer below are freed in a later pass or with the context.
		release_closed(ctx);
		tmr_poll(ctx->tmrl);
	}

	mtx_unlock(ctx->mutexp);
	running_of(ctx).store(0);
	return err;
}

void base_cancel(void)
{
	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: base_cancel: loop not ready\n");
		return;
	}
	// Only clears the flag. The loop sees it at the top of its next pass, once the current wait
	// has returned.
	running_of(ctx).store(0);
}

int base_thread_async_init(uint16_t workers)
{
	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: base_thread_async_workers: loop not ready\n");
		return RV_EINVAL;
	}

	std::lock_guard<std::mutex> g(async_lock);
	// A pool made on demand with 4 workers counts too, so a caller who wants another number has to
	// get here before the first async call.
	if (ctx->async)
		return RV_EALREADY;
	int err = base_async_alloc(&ctx->async, workers);
	if (err)
		dbg_printf(DBG_WARNING, "main: base_async_alloc: %m\n", err);
	return err;
}

void base_thread_async_close(void)
{
	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: base_thread_async_close: loop not ready\n");
		return;
	}

	// The pointer is detached under the lock and released after it, so a later async call finds
	// none and builds a new pool.
	struct base_async *pool;
	{
		std::lock_guard<std::mutex> g(async_lock);
		pool = ctx->async;
		ctx->async = nullptr;
	}
	mem_deref(pool);
}

int base_thread_async(base_async_work_h *work, base_async_h *cb, void *arg)
{
	base_ctx *ctx = base_ctx_get();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: base_thread_async: loop not ready\n");
		return RV_EAGAIN;
	}
	return async_queue(ctx, nullptr, work, cb, arg);
}

int base_thread_async_main(base_async_work_h *work, base_async_h *cb, void *arg)
{
	// Takes the main context even when the calling thread has one of its own.
	base_ctx *ctx = main_ctx.load();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: base_thread_async: loop not ready\n");
		return RV_EAGAIN;
	}
	return async_queue(ctx, nullptr, work, cb, arg);
}

int base_thread_async_main_id(const void *id, base_async_work_h *work, base_async_h *cb, void *arg)
{
	base_ctx *ctx = main_ctx.load();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: base_thread_async_id: loop not ready\n");
		return RV_EAGAIN;
	}
	return async_queue(ctx, id, work, cb, arg);
}

void base_thread_async_main_cancel(const void *id)
{
	base_ctx *ctx = main_ctx.load();
	if (!ctx) {
		dbg_printf(DBG_WARNING, "main: base_thread_async_cancel: loop not ready\n");
		return;
	}
	struct base_async *pool = nullptr;
	// Asks without creating: with no pool there is nothing to cancel.
	if (async_get(ctx, false, &pool))
		return;
	base_async_cancel(pool, id);
	mem_deref(pool);
}
