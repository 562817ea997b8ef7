#include <rovuzo/platform/address_book.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace rovuzo {

namespace fs = std::filesystem;

// One inotify descriptor on the folder and its parent; a thread reads it and
// calls the handler after each batch of events that touch the folder. The
// thread holds its own share of what it uses: the handler may let go of the
// last reference to the book, so that the watcher goes on the thread itself.
class VCardFolderAddressBook::Watcher {
public:
	Watcher(fs::path folder, std::function<void()> onChange)
	    : shared_(std::make_shared<Shared>(std::move(folder), std::move(onChange)))
	{
		if (shared_->inotify < 0 || shared_->wake < 0)
			return;
		shared_->parentWatch = ::inotify_add_watch(shared_->inotify, shared_->folder.parent_path().c_str(),
			IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
		shared_->watchFolder();
		thread_ = std::thread([shared = shared_] { shared->run(); });
	}
	~Watcher()
	{
		if (!thread_.joinable())
			return;
		shared_->stopping = true;
		const std::uint64_t one = 1;
		[[maybe_unused]] auto n = ::write(shared_->wake, &one, sizeof one);
		// Gone from its own handler: the thread ends once the handler returns.
		if (thread_.get_id() == std::this_thread::get_id())
			thread_.detach();
		else
			thread_.join();
	}
	Watcher(const Watcher &) = delete;
	Watcher &operator=(const Watcher &) = delete;

private:
	struct Shared {
		Shared(fs::path f, std::function<void()> fn)
		    : folder(std::move(f)), onChange(std::move(fn)), inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
		      wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
		{
		}
		~Shared()
		{
			if (inotify >= 0)
				::close(inotify);
			if (wake >= 0)
				::close(wake);
		}
		Shared(const Shared &) = delete;
		Shared &operator=(const Shared &) = delete;

		void watchFolder()
		{
			folderWatch = ::inotify_add_watch(inotify, folder.c_str(),
				IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
					IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
		}

		void run()
		{
			alignas(inotify_event) char buffer[8192];
			while (!stopping) {
				pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
				if (::poll(fds, 2, -1) < 0) {
					if (errno == EINTR)
						continue;
					return;
				}
				if (fds[1].revents || stopping)
					return;
				bool changed = false;
				bool rewatch = false;
				for (;;) {
					const ssize_t n = ::read(inotify, buffer, sizeof buffer);
					if (n <= 0)
						break;
					for (ssize_t at = 0; at < n;) {
						const auto *event =
							reinterpret_cast<const inotify_event *>(buffer + at);
						at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
						if (event->wd == folderWatch) {
							changed = true;
							// A folder moved elsewhere is no longer ours to watch.
							if (event->mask & IN_MOVE_SELF)
								::inotify_rm_watch(inotify, folderWatch);
							if (event->mask &
								(IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
								folderWatch = -1;
								rewatch = true;
							}
						} else if (event->wd == parentWatch && event->len > 0 &&
							   folder.filename() == event->name) {
							changed = true;
							rewatch = true;
						}
					}
				}
				// Whatever folder is at the path once the whole batch is read:
				// a folder moved back reports its return before its own move.
				if (rewatch)
					watchFolder();
				if (changed)
					onChange();
			}
		}

		const fs::path folder;
		const std::function<void()> onChange;
		const int inotify;
		const int wake;
		int parentWatch = -1;
		int folderWatch = -1;
		std::atomic<bool> stopping{false};
	};

	std::shared_ptr<Shared> shared_;
	std::thread thread_;
};

fs::path VCardFolderAddressBook::defaultFolder()
{
	if (const char *data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
		return fs::path(data) / "contacts";
	const char *home = std::getenv("HOME");
	return fs::path(home && *home ? home : "/") / ".local" / "share" / "contacts";
}

VCardFolderAddressBook::VCardFolderAddressBook(fs::path folder) : folder_(std::move(folder)) {}

VCardFolderAddressBook::~VCardFolderAddressBook() = default;

int VCardFolderAddressBook::authorizationStatus() const
{
	std::error_code ec;
	const auto status = fs::status(folder_, ec);
	if (ec || !fs::exists(status))
		return notDetermined;
	if (!fs::is_directory(status))
		return denied;
	return ::access(folder_.c_str(), R_OK | X_OK) == 0 ? authorized : denied;
}

void VCardFolderAddressBook::requestAccess(AccessCompletion completion)
{
	std::optional<std::string> error;
	std::error_code ec;
	if (!fs::exists(fs::symlink_status(folder_, ec))) {
		try {
			fs::create_directories(folder_.parent_path());
			if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
				throw std::system_error(errno, std::generic_category(), "mkdir " + folder_.string());
		} catch (const std::exception &e) {
			error = e.what();
		}
	}
	if (completion)
		completion(authorizationStatus() == authorized, std::move(error));
}

void VCardFolderAddressBook::observeChanges(std::function<void()> onChange)
{
	if (!watcher_)
		watcher_ = std::make_unique<Watcher>(folder_, std::move(onChange));
}

AddressBook::FetchResult VCardFolderAddressBook::fetchAll() const
{
	std::vector<fs::path> files;
	try {
		for (const auto &item : fs::directory_iterator(folder_)) {
			const fs::path &path = item.path();
			std::string extension = path.extension().string();
			std::transform(extension.begin(), extension.end(), extension.begin(),
				[](unsigned char c) { return static_cast<char>(std::tolower(c)); });
			std::error_code ec;
			if (extension == ".vcf" && item.is_regular_file(ec))
				files.push_back(path);
		}
	} catch (const fs::filesystem_error &e) {
		return std::string(e.code().message()) + " (" + folder_.string() + ")";
	}
	std::sort(files.begin(), files.end());
	std::vector<Entry> entries;
	// The contacts are told apart by identifier: one already given (a UID
	// repeated in another card or file) gets "-2", "-3", ...
	std::set<std::string> used;
	const auto unique = [&used](std::string id) {
		if (used.insert(id).second)
			return id;
		for (std::size_t n = 2;; ++n)
			if (std::string next = id + "-" + std::to_string(n); used.insert(next).second)
				return next;
	};
	for (const fs::path &file : files) {
		std::ifstream in(file, std::ios::binary);
		if (!in)
			continue;
		std::ostringstream text;
		text << in.rdbuf();
		std::size_t number = 0;
		for (VCardContact &card : parseVCards(text.str())) {
			// Further cards without a UID in the same file get "-2", "-3", ...
			++number;
			Entry entry;
			entry.identifier = unique(!card.uid.empty() ? card.uid
						  : number == 1     ? file.stem().string()
								: file.stem().string() + "-" + std::to_string(number));
			entry.card = std::move(card);
			entries.push_back(std::move(entry));
		}
	}
	return entries;
}

} // namespace rovuzo
