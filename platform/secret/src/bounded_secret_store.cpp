/*
 * Puts a time limit on calls into another secret store that may block. One worker thread runs
 * queued calls in order, while run() waits on a per-call Outcome for at most the timeout. A call
 * that runs out of time sets a deadline, and until that passes, later calls fail at once instead
 * of queueing. The worker's mutex guards the queue, the flags and the deadline.
 */
#include <rovuzo/platform/bounded_secret_store.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace rovuzo::platform {

// The queue and the thread that works it. Shared with the thread, which may
// outlive the store while a call hangs.
struct BoundedSecretStore::Worker {
	std::shared_ptr<SecretStore> inner;
	std::mutex mutex;
	std::condition_variable wake;
	std::deque<std::function<void()>> tasks;
	bool stopping = false;
	bool busy = false;
	std::optional<std::chrono::steady_clock::time_point> unavailableUntil;
	std::thread thread;

	static void loop(const std::shared_ptr<Worker> &self)
	{
		std::unique_lock lock(self->mutex);
		for (;;) {
			self->wake.wait(lock, [&] { return self->stopping || !self->tasks.empty(); });
			if (self->tasks.empty())
				return;
			auto task = std::move(self->tasks.front());
			self->tasks.pop_front();
			self->busy = true;
			// The call runs unlocked, so that run() can still queue and the destructor can still
			// read busy while it hangs.
			lock.unlock();
			task();
			lock.lock();
			self->busy = false;
		}
	}
};

BoundedSecretStore::BoundedSecretStore(
	std::shared_ptr<SecretStore> inner, std::chrono::milliseconds timeout, std::chrono::milliseconds retryAfter)
    : worker_(std::make_shared<Worker>()), timeout_(timeout), retryAfter_(retryAfter)
{
	worker_->inner = std::move(inner);
	worker_->thread = std::thread([w = worker_] { Worker::loop(w); });
}

BoundedSecretStore::~BoundedSecretStore()
{
	bool hung;
	{
		std::lock_guard lock(worker_->mutex);
		worker_->stopping = true;
		worker_->tasks.clear();
		// Read under the lock that clears the queue: with busy false and no tasks left, the thread
		// can only leave its loop, so the join does not wait on a keyring call.
		hung = worker_->busy;
	}
	worker_->wake.notify_all();
	// A call that never returns keeps its thread; it holds its own reference
	// to everything it uses.
	if (hung)
		worker_->thread.detach();
	else
		worker_->thread.join();
}

bool BoundedSecretStore::unavailable() const
{
	std::lock_guard lock(worker_->mutex);
	return worker_->unavailableUntil && std::chrono::steady_clock::now() < *worker_->unavailableUntil;
}

template <class Result>
Result BoundedSecretStore::run(std::function<Result(SecretStore &)> call, Result failed)
{
	// Shared by the caller and the task: a late answer is written here after the caller gave up,
	// so it cannot live on the caller's stack.
	struct Outcome {
		std::mutex mutex;
		std::condition_variable done;
		std::optional<Result> result;
	};
	auto outcome = std::make_shared<Outcome>();
	{
		std::lock_guard lock(worker_->mutex);
		if (worker_->unavailableUntil && std::chrono::steady_clock::now() < *worker_->unavailableUntil)
			return failed;
		worker_->tasks.push_back([outcome, call = std::move(call), inner = worker_->inner] {
			Result r = call(*inner);
			std::lock_guard lock(outcome->mutex);
			outcome->result = std::move(r);
			outcome->done.notify_all();
		});
	}
	worker_->wake.notify_all();
	std::unique_lock lock(outcome->mutex);
	// Time spent queued behind other calls counts too. The predicate also catches an answer that
	// came before the wait began.
	if (outcome->done.wait_for(lock, timeout_, [&] { return outcome->result.has_value(); })) {
		// Lock order is outcome, then worker. The thread drops the worker's mutex before a task
		// takes the outcome's, so the two cannot deadlock.
		std::lock_guard workerLock(worker_->mutex);
		worker_->unavailableUntil.reset();
		return std::move(*outcome->result);
	}
	std::lock_guard workerLock(worker_->mutex);
	// With retryAfter_ at 0 ms the strict comparison in run() already lets the next call through.
	worker_->unavailableUntil = std::chrono::steady_clock::now() + retryAfter_;
	return failed;
}

namespace {

std::string timeoutText(std::chrono::milliseconds timeout)
{
	return "the keyring did not answer within " + std::to_string(timeout.count()) + " ms";
}

} // namespace

SecretLookup BoundedSecretStore::lookup(const std::string &service, const std::string &account)
{
	SecretLookup failed;
	failed.error = timeoutText(timeout_);
	return run<SecretLookup>(
		[service, account](SecretStore &s) { return s.lookup(service, account); }, std::move(failed));
}

SecretStoreStatus BoundedSecretStore::store(
	const std::string &service, const std::string &account, const std::string &label, const std::string &secret)
{
	return run<SecretStoreStatus>(
		[service, account, label, secret](SecretStore &s) { return s.store(service, account, label, secret); },
		SecretStoreStatus::failure(timeoutText(timeout_)));
}

SecretStoreStatus BoundedSecretStore::remove(const std::string &service, const std::string &account)
{
	return run<SecretStoreStatus>([service, account](SecretStore &s) { return s.remove(service, account); },
		SecretStoreStatus::failure(timeoutText(timeout_)));
}

} // namespace rovuzo::platform
