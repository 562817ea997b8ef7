/*
 * Follows the machine's links, addresses, routes and resolver file and tells subscribers when the
 * resulting picture changes. create() opens an rtnetlink socket, an inotify descriptor and an
 * eventfd, then starts one thread that reads a full dump and sleeps in poll() on the three. A
 * wake-up brings the model or the resolver settings up to date, builds a new snapshot and path,
 * and calls the handlers whose last delivered value differs. Only that thread uses the model and
 * the resolver settings once it runs, while mutex_ guards the subscriber maps that callers change
 * from outside.
 */
#include <rovuzo/platform/system_network_monitor.h>

#include <rovuzo/platform/rtnetlink_parser.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace rovuzo::platform {

std::vector<std::string> localIPv4InterfaceAddresses()
{
	std::vector<std::string> out;
	ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return out;
	for (ifaddrs *i = list; i; i = i->ifa_next) {
		// ifa_addr may be null for an interface without an address, so it is tested before the
		// family is read.
		if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
			(i->ifa_flags & IFF_LOOPBACK))
			continue;
		char text[16] = {};
		const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
		if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
			continue;
		out.push_back(std::string(i->ifa_name) + ": " + text);
	}
	freeifaddrs(list);
	// A fixed order matters because the list becomes part of the snapshot: the same addresses
	// listed in another order must not look like a change. std::unique also needs equal entries
	// side by side.
	std::sort(out.begin(), out.end());
	out.erase(std::unique(out.begin(), out.end()), out.end());
	return out;
}

namespace {

// Sole owner of one descriptor. Any negative value means none; 0 is a valid descriptor and is
// closed like the others.
class Fd {
public:
	explicit Fd(int fd = -1) : fd_(fd) {}
	Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
	Fd &operator=(Fd &&o) noexcept
	{
		// The swap hands the old descriptor to the other object, whose destructor closes it. With
		// a temporary on the right, as in open(), that happens at the end of the statement.
		std::swap(fd_, o.fd_);
		return *this;
	}
	~Fd()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }

private:
	int fd_;
};

std::string defaultResolvConf()
{
	// exists() follows symbolic links, so a dangling /etc/resolv.conf is passed over for the
	// second path.
	for (const char *path : {"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"})
		if (std::filesystem::exists(path))
			return path;
	// Returned even though it does not exist: the watch on its directory can then still notice the
	// file being created.
	return "/etc/resolv.conf";
}

std::string readFile(const std::string &path)
{
	// A file that is missing or cannot be opened reads as empty text.
	std::ifstream in(path);
	std::stringstream text;
	if (in)
		text << in.rdbuf();
	return text.str();
}

// Sends one dump request on a fresh socket and collects the answer.
std::vector<NetlinkEvent> dump(int type)
{
	std::vector<NetlinkEvent> out;
	// Its own socket keeps the answer apart from the change messages queued on netlink_, and lets
	// the sequence number stay fixed.
	Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
	if (!fd)
		return out;
	struct {
		nlmsghdr header;
		rtgenmsg body;
	} request{};
	// The 16-byte header and the one-byte body are padded by alignment to 20 bytes, and that is
	// the length sent.
	request.header.nlmsg_len = sizeof request;
	request.header.nlmsg_type = static_cast<unsigned short>(type);
	request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	request.header.nlmsg_seq = 1;
	// AF_UNSPEC asks for IPv4 and IPv6 entries in a single dump.
	request.body.rtgen_family = AF_UNSPEC;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
		return out;
	std::vector<std::uint8_t> buffer(64 * 1024);
	for (;;) {
		pollfd p{fd.get(), POLLIN, 0};
		// The wait is limited to two seconds for each read, so a missing end message cannot block
		// the monitor thread for good. What has arrived by then is returned.
		if (::poll(&p, 1, 2000) <= 0)
			return out;
		const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
		if (n <= 0)
			return out;
		NetlinkParse parsed = parseNetlinkMessages(buffer.data(), static_cast<std::size_t>(n));
		// A malformed buffer ends the dump as the end message does, but the events parsed from it
		// are still kept.
		bool done = parsed.malformed;
		for (auto &e : parsed.events) {
			if (std::holds_alternative<NetlinkDone>(e))
				done = true;
			else
				out.push_back(std::move(e));
		}
		if (done)
			return out;
	}
}

} // namespace

// Must be owned by a shared_ptr, as create() arranges: start() and subscribe() both take
// references from this. The thread holds a strong one and the subscription tokens hold weak ones.
class SystemNetworkChangeMonitor::Impl : public std::enable_shared_from_this<Impl> {
public:
	explicit Impl(Options options) : options_(std::move(options))
	{
		if (options_.resolvConf.empty())
			options_.resolvConf = defaultResolvConf();
	}

	bool open()
	{
		// Reads errno, so it has to be called directly after the system call that failed.
		const auto failed = [this](const char *what) {
			failure_ = std::string(what) + ": " + std::generic_category().message(errno);
			return false;
		};
		netlink_ = Fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
		if (!netlink_)
			return failed("rtnetlink socket");
		wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
		if (!wake_)
			return failed("eventfd");
		inotify_ = Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
		if (!inotify_)
			return failed("inotify");
		// A larger queue makes lost messages less likely in a burst. The result is not checked
		// because an overrun is handled anyway, by the full reread in readNetlink().
		int size = 1 << 20;
		::setsockopt(netlink_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
		sockaddr_nl local{};
		local.nl_family = AF_NETLINK;
		// Joining the groups here, before run() takes its first dump, means that a change made
		// during the dump waits in the socket and is applied afterwards.
		local.nl_groups =
			RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
		if (::bind(netlink_.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
			return failed("rtnetlink bind");
		watchResolver();
		// Set before the thread exists, so running() is already true when create() returns. run()
		// clears it when it leaves.
		running_ = true;
		return true;
	}

	void start()
	{
		// The captured shared_ptr keeps this object alive until run() returns, even if the monitor
		// that owns it is gone.
		thread_ = std::thread([self = shared_from_this()] { self->run(); });
	}

	void stop()
	{
		// Set before the poke, so the loop finds it true when it wakes.
		stopping_ = true;
		poke();
		if (thread_.joinable()) {
			// A handler may release the last reference to the monitor, which brings stop() onto
			// the monitor thread itself. A thread cannot join itself, so it is detached and ends
			// once the handler returns.
			if (thread_.get_id() == std::this_thread::get_id())
				thread_.detach();
			else
				thread_.join();
		}
	}

	template <typename H>
	std::shared_ptr<void> subscribe(H handler)
	{
		std::uint64_t id = 0;
		{
			// One counter numbers both kinds of subscriber, so an id occurs in only one of the two
			// maps.
			std::lock_guard lock(mutex_);
			id = ++nextId_;
			if constexpr (std::is_same_v<H, SnapshotHandler>)
				snapshotSubscribers_[id] = {std::make_shared<SnapshotHandler>(std::move(handler)), {}};
			else
				pathSubscribers_[id] = {std::make_shared<PathHandler>(std::move(handler)), {}};
		}
		// Wakes the monitor thread, which delivers the current state to the new subscriber as its
		// first call. Subscribers that are up to date hear nothing in that round.
		poke();
		auto token = std::make_shared<Subscription>();
		// Weak, so a token neither keeps the monitor's internals alive nor has to be released
		// before the monitor.
		token->impl = weak_from_this();
		token->id = id;
		return token;
	}

	bool running() const { return running_; }
	// Set once by open(), before the monitor thread starts.
	const std::string &failure() const { return failure_; }

	// Ends its subscription when released.
	struct Subscription {
		std::weak_ptr<Impl> impl;
		std::uint64_t id = 0;
		~Subscription()
		{
			// The id is erased from both maps, since the token does not record its kind and
			// erasing an absent id does nothing.
			if (auto self = impl.lock()) {
				std::lock_guard lock(self->mutex_);
				self->snapshotSubscribers_.erase(id);
				self->pathSubscribers_.erase(id);
			}
		}
	};

private:
	void poke()
	{
		if (wake_) {
			const std::uint64_t one = 1;
			[[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
		}
	}

	void watchResolver()
	{
		namespace fs = std::filesystem;
		const fs::path path(options_.resolvConf);
		names_.clear();
		// Directory events carry only a file name, so names are what readInotify() compares. The
		// directory is watched because a file replaced by a rename is a new inode, which a watch
		// on the old file would not see.
		names_.insert(path.filename().string());
		::inotify_add_watch(inotify_.get(), path.parent_path().c_str(),
			IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM);
		std::error_code ec;
		const fs::path target = fs::canonical(path, ec);
		// With a symbolic link, writes happen in the target's directory. If /etc/resolv.conf
		// points to /run/systemd/resolve/stub-resolv.conf, both directories are watched and both
		// names are kept.
		if (!ec && target != path) {
			names_.insert(target.filename().string());
			::inotify_add_watch(inotify_.get(), target.parent_path().c_str(),
				IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM);
		}
		// The file itself, for writes made through another path (a bind mount).
		// Only finished writes count: a file being rewritten reads empty.
		fileWatch_ = ::inotify_add_watch(inotify_.get(), path.c_str(), IN_CLOSE_WRITE);
	}

	void redump()
	{
		// Links come first, then addresses, then routes, so the model knows an interface before it
		// meets what belongs to it.
		model_.clear();
		for (int type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE})
			for (const auto &e : dump(type))
				model_.apply(e);
	}

	void run()
	{
		pthread_setname_np(pthread_self(), "network monitor");
		redump();
		resolver_ = parseResolvConf(readFile(options_.resolvConf));
		// First calls for handlers subscribed before this point. Later ones are served by the poke
		// in subscribe().
		report({});
		std::vector<std::uint8_t> buffer(256 * 1024);
		while (!stopping_) {
			std::array<pollfd, 3> fds{pollfd{netlink_.get(), POLLIN, 0}, pollfd{inotify_.get(), POLLIN, 0},
				pollfd{wake_.get(), POLLIN, 0}};
			if (::poll(fds.data(), fds.size(), -1) < 0) {
				if (errno == EINTR)
					continue;
				break;
			}
			std::set<std::string> keys;
			if (fds[0].revents & POLLIN)
				readNetlink(buffer, keys);
			if (fds[1].revents & POLLIN)
				readInotify(keys);
			if (fds[2].revents & POLLIN) {
				// Reading resets the counter, so several pokes become one wake-up. Left unread, it
				// would make every following poll() return at once.
				std::uint64_t value = 0;
				[[maybe_unused]] auto n = ::read(wake_.get(), &value, sizeof value);
			}
			// Checked again so that a wake-up caused by stop() brings no further handler calls.
			if (stopping_)
				break;
			report(keys);
		}
		running_ = false;
	}

	void readNetlink(std::vector<std::uint8_t> &buffer, std::set<std::string> &keys)
	{
		// The kernel drops routes without a message when their link goes
		// down or their address goes: after link and address changes the
		// routes are read again.
		bool rereadRoutes = false;
		for (;;) {
			const ssize_t n = ::recv(netlink_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
			if (n < 0) {
				if (errno == ENOBUFS) { // messages were lost: read everything again
					redump();
					// redump() has just read the routes as well. A link or address message read
					// after this sets the flag again.
					rereadRoutes = false;
					keys.insert("link");
					keys.insert("address");
					keys.insert("route");
					continue;
				}
				break;
			}
			if (n == 0)
				break;
			const NetlinkParse parsed = parseNetlinkMessages(buffer.data(), static_cast<std::size_t>(n));
			for (const auto &e : parsed.events) {
				if (std::holds_alternative<NetlinkLink>(e) ||
					std::holds_alternative<NetlinkAddress>(e)) {
					keys.insert(std::holds_alternative<NetlinkLink>(e) ? "link" : "address");
					rereadRoutes = true;
				} else if (std::holds_alternative<NetlinkRoute>(e)) {
					keys.insert("route");
				}
				model_.apply(e);
			}
		}
		// Done once after the queue is drained, so a burst of link and address messages costs one
		// route dump.
		if (rereadRoutes) {
			model_.clearRoutes();
			for (const auto &e : dump(RTM_GETROUTE))
				model_.apply(e);
		}
	}

	void readInotify(std::set<std::string> &keys)
	{
		alignas(inotify_event) char buffer[8192];
		bool touched = false;
		for (;;) {
			const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
			if (n <= 0)
				break;
			for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
				inotify_event event{};
				std::memcpy(&event, buffer + at, sizeof event);
				// The name is padded with NULs and len counts them, so the string ends at the
				// first NUL while the step to the next event uses the full len. Events of the
				// file's own watch have no name.
				const std::string name =
					event.len ? std::string(buffer + at + sizeof(inotify_event)) : std::string();
				if (event.wd == fileWatch_ || names_.contains(name))
					touched = true;
				at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
			}
		}
		if (!touched)
			return;
		// A replaced file needs its own watch again.
		::inotify_rm_watch(inotify_.get(), fileWatch_);
		fileWatch_ = ::inotify_add_watch(inotify_.get(), options_.resolvConf.c_str(), IN_CLOSE_WRITE);
		ResolverConfiguration next = parseResolvConf(readFile(options_.resolvConf));
		// Rewriting the file with the same settings, or an event for a file of the same name in
		// the other directory, ends here without a "dns" key.
		if (next != resolver_) {
			resolver_ = std::move(next);
			keys.insert("dns");
		}
	}

	Snapshot snapshot() const
	{
		Snapshot s;
		if (auto p = model_.primary(AF_INET)) {
			s.ipv4PrimaryInterface = p->interface;
			s.ipv4Router = p->router;
		}
		if (auto p = model_.primary(AF_INET6)) {
			s.ipv6PrimaryInterface = p->interface;
			s.ipv6Router = p->router;
		}
		s.dnsServers = resolver_.servers;
		s.dnsSearchDomains = resolver_.searchDomains;
		s.ipv4InterfaceAddresses = localIPv4InterfaceAddresses();
		s.ipv4SourceAddress = model_.ipv4SourceAddress();
		// IPv4 decides which interface is primary; IPv6 is asked only when there is no IPv4
		// default route.
		auto primary = model_.primary(AF_INET);
		if (!primary)
			primary = model_.primary(AF_INET6);
		if (primary)
			if (const NetlinkLink *l = model_.link(primary->index))
				s.primaryInterfaceIsVPN = interfaceKind(*l, options_.sys) == NetworkInterfaceKind::vpn;
		return s;
	}

	void report(const std::set<std::string> &keySet)
	{
		// Both values are built before the lock is taken, so subscribe() and the release of tokens
		// do not wait for system calls.
		const Snapshot now = snapshot();
		const NetworkPath path = model_.path(options_.sys);
		const std::vector<std::string> keys(keySet.begin(), keySet.end());
		std::vector<std::pair<std::shared_ptr<SnapshotHandler>, std::optional<Snapshot>>> snapshotCalls;
		// Handlers are collected under the lock and called after it is released, so a handler may
		// itself subscribe or release a token. The shared_ptr keeps a handler alive through its
		// call.
		std::vector<std::shared_ptr<PathHandler>> pathCalls;
		{
			std::lock_guard lock(mutex_);
			for (auto &[_, sub] : snapshotSubscribers_) {
				// An empty last marks a new subscriber: it gets no previous value and no keys. For
				// the others the old value is copied into the call before last is overwritten
				// below.
				if (!sub.last) {
					snapshotCalls.emplace_back(sub.handler, std::nullopt);
				} else if (!(*sub.last == now)) {
					snapshotCalls.emplace_back(sub.handler, sub.last);
				} else {
					continue;
				}
				sub.last = now;
			}
			for (auto &[_, sub] : pathSubscribers_) {
				if (sub.last && *sub.last == path)
					continue;
				sub.last = path;
				pathCalls.push_back(sub.handler);
			}
		}
		// The path first: a subscriber that folds requests from both into
		// one (the application's debounced recovery) then keeps what the
		// snapshot asked for, which says more (a tunnel, a new router).
		for (const auto &handler : pathCalls)
			(*handler)(path);
		for (const auto &[handler, previous] : snapshotCalls)
			(*handler)(now, previous, previous ? keys : std::vector<std::string>{});
	}

	template <typename H, typename V>
	struct Subscriber {
		std::shared_ptr<H> handler;
		// The value last handed to this handler, empty until its first call.
		std::optional<V> last;
	};

	Options options_;
	Fd netlink_, wake_, inotify_;
	int fileWatch_ = -1;
	// File names that count as the resolver file: the configured one and, for a symbolic link, its
	// target's.
	std::set<std::string> names_;
	std::thread thread_;
	std::atomic<bool> stopping_{false};
	std::atomic<bool> running_{false};
	std::string failure_;
	NetworkModel model_;
	ResolverConfiguration resolver_;
	// Guards nextId_ and the two subscriber maps.
	std::mutex mutex_;
	std::uint64_t nextId_ = 0;
	std::map<std::uint64_t, Subscriber<SnapshotHandler, Snapshot>> snapshotSubscribers_;
	std::map<std::uint64_t, Subscriber<PathHandler, NetworkPath>> pathSubscribers_;
};

std::shared_ptr<SystemNetworkChangeMonitor> SystemNetworkChangeMonitor::create(Options options)
{
	auto impl = std::make_shared<Impl>(std::move(options));
	// The object is returned even when open() fails. No thread runs then, running() is false,
	// failure() holds the reason and handlers are not called.
	if (impl->open())
		impl->start();
	return std::shared_ptr<SystemNetworkChangeMonitor>(new SystemNetworkChangeMonitor(std::move(impl)));
}

SystemNetworkChangeMonitor::~SystemNetworkChangeMonitor()
{
	// Needed because the thread holds its own reference: dropping impl_ alone would not end it.
	impl_->stop();
}

bool SystemNetworkChangeMonitor::running() const
{
	return impl_->running();
}

std::string SystemNetworkChangeMonitor::failure() const
{
	return impl_->failure();
}

std::shared_ptr<void> SystemNetworkChangeMonitor::watchSystemNetwork(SnapshotHandler handler)
{
	return impl_->subscribe(std::move(handler));
}

std::shared_ptr<void> SystemNetworkChangeMonitor::watchPath(PathHandler handler)
{
	return impl_->subscribe(std::move(handler));
}

} // namespace rovuzo::platform
