/*
 * Releases memory after the last call ends: one trim after "quiet", a second at "settled", both
 * measured from that end and cancelled by a new call.
 */
#include <rovuzo/app/startup/idle_memory_trim.h>

#include <utility>

namespace rovuzo {

IdleMemoryTrim::IdleMemoryTrim(Dependencies deps) : deps_(std::move(deps)) {}

IdleMemoryTrim::~IdleMemoryTrim()
{
	pending_.cancel();
}

void IdleMemoryTrim::callsChanged(std::size_t count)
{
	if (count > 0) {
		pending_.cancel();
		hadCalls_ = true;
		return;
	}
	if (!hadCalls_)
		return;
	pending_.cancel();
	pending_ = deps_.main->postAfter(quiet, [this] {
		// Cleared so that a repeated zero count returns early and leaves the second timer alone.
		hadCalls_ = false;
		trimNow();
		pending_.detach(); // this timer has fired
		pending_ = deps_.main->postAfter(settled - quiet, [this] { trimNow(); });
	});
}

void IdleMemoryTrim::trimNow()
{
	if (deps_.release)
		deps_.release();
	deps_.worker->async(deps_.trim);
}

} // namespace rovuzo
