/*
 * Asks the user whether this app should open call links and carries out the answer. The handler
 * lookups go to the background runner, the prompt to the main one, and setting the handlers back
 * to the background. Between steps the app state is held weakly, so a waiting step does not keep
 * it alive.
 */
#include <rovuzo/app/links/call_link_handlers.h>
#include <rovuzo/app/links/call_links.h>
#include <rovuzo/app/model/app_state.h>

namespace rovuzo {

namespace {

// With no runner given, the work runs at once on the calling thread.
void run(const std::function<void(std::function<void()>)> &on, std::function<void()> work)
{
	if (on)
		on(std::move(work));
	else
		work();
}

} // namespace

void offerDefaultCallLinkHandler(const std::shared_ptr<AppState> &app, const CallLinkHandlers &handlers,
	const DefaultHandlerOfferPrompt &prompt, const std::function<void(std::string_view)> &log,
	const std::string &reason, const DefaultHandlerOfferThreads &threads)
{
	if (!app->setting<&AppSettings::askToBecomeDefaultCallHandler>())
		return;
	std::weak_ptr<AppState> weak = app;
	run(threads.background, [weak, handlers, prompt, log, reason, threads] {
		if (handlers.ownId().empty() || handlers.isDefaultCallLinkHandlerForAllSchemes())
			return;
		auto offer = defaultHandlerOffer(handlers.callLinkHandlerStatuses(), handlers.ownId());
		if (!offer)
			return;
		run(threads.main, [weak, handlers, prompt, log, reason, threads, offer = std::move(*offer)] {
			auto app = weak.lock();
			// The setting is read again because it may have changed while the lookup ran.
			if (!app || !app->setting<&AppSettings::askToBecomeDefaultCallHandler>())
				return;
			log("Default call handler prompt shown reason=" + reason);
			prompt(offer, [weak, handlers, log, threads](DefaultHandlerOfferAnswer answer) {
				auto self = weak.lock();
				if (!self)
					return;
				switch (answer) {
				case DefaultHandlerOfferAnswer::useRovuzo:
					// Captures no app state, so this step completes even if the state is gone by
					// then.
					run(threads.background, [handlers, log] {
						const bool ok = handlers.becomeDefaultURLHandler(
							{callLinkSchemes.begin(), callLinkSchemes.end()});
						log(std::string("Default call handler prompt set self ok=") +
							(ok ? "true" : "false"));
					});
					break;
				case DefaultHandlerOfferAnswer::dontAskAgain:
					self->updateSettings(
						[](AppSettings &s) { s.askToBecomeDefaultCallHandler = false; });
					log("Default call handler prompt disabled by user");
					break;
				// The setting stays as it is, so a later call may ask again.
				case DefaultHandlerOfferAnswer::notNow:
				case DefaultHandlerOfferAnswer::closed:
					log("Default call handler prompt dismissed");
					break;
				}
			});
		});
	});
}

} // namespace rovuzo
