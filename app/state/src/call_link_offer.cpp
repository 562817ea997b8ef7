/*
 * Offers to make this app the default handler for call links and carries out the user's answer.
 * The prompt is shown only if the setting allows it, the app has an id, it is not already the
 * default for all schemes, and defaultHandlerOffer finds something to offer.
 */
#include <rovuzo/app/app_state.h>
#include <rovuzo/app/call_link_handlers.h>
#include <rovuzo/app/call_links.h>

namespace rovuzo {

void offerDefaultCallLinkHandler(const std::shared_ptr<AppState> &app, const CallLinkHandlers &handlers,
	const DefaultHandlerOfferPrompt &prompt, const std::function<void(std::string_view)> &log,
	const std::string &reason)
{
	if (!app->setting<&AppSettings::askToBecomeDefaultCallHandler>())
		return;
	if (handlers.ownId().empty() || handlers.isDefaultCallLinkHandlerForAllSchemes())
		return;
	const auto offer = defaultHandlerOffer(handlers.callLinkHandlerStatuses(), handlers.ownId());
	if (!offer)
		return;
	log("Default call handler prompt shown reason=" + reason);
	std::weak_ptr<AppState> weak = app;
	// The answer may come after this function has returned, so handlers and log are captured by
	// copy and the app weakly. If the app has gone, the answer is ignored.
	prompt(*offer, [weak, handlers, log](DefaultHandlerOfferAnswer answer) {
		auto self = weak.lock();
		if (!self)
			return;
		switch (answer) {
		case DefaultHandlerOfferAnswer::useRovuzo: {
			const bool ok =
				handlers.becomeDefaultURLHandler({callLinkSchemes.begin(), callLinkSchemes.end()});
			log(std::string("Default call handler prompt set self ok=") + (ok ? "true" : "false"));
			break;
		}
		case DefaultHandlerOfferAnswer::dontAskAgain:
			self->updateSettings([](AppSettings &s) { s.askToBecomeDefaultCallHandler = false; });
			log("Default call handler prompt disabled by user");
			break;
		// Neither answer changes the setting, so a later call can show the prompt again.
		case DefaultHandlerOfferAnswer::notNow:
		case DefaultHandlerOfferAnswer::closed:
			log("Default call handler prompt dismissed");
			break;
		}
	});
}

} // namespace rovuzo
