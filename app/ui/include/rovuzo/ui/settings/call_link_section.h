// Call links on this desktop: the handler table over xdg-mime and the
// desktop entries, the start-up offer's dialog, and the "Link handlers"
// card of the Calls settings pane.
#pragma once

#include <rovuzo/app/links/call_link_handlers.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/support/dispatch.h>

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace rovuzo::ui {

// The desktop's handlers; this program's entry starts the running binary.
std::shared_ptr<LinkHandlerRegistry> makeDesktopLinkHandlerRegistry();
// The handlers over the desktop, logging to the shared text log.
std::shared_ptr<CallLinkHandlers> desktopCallLinkHandlers();
// The start-up offer as a window-modal question that does not block.
DefaultHandlerOfferPrompt desktopDefaultHandlerOfferPrompt();

class CallLinkSection final : public QWidget {
	Q_OBJECT
public:
	CallLinkSection(
		std::shared_ptr<AppState> app, std::shared_ptr<CallLinkHandlers> handlers, QWidget *parent = nullptr);

	// Asks the desktop again, off the Qt thread; the rows follow when the
	// answer arrives ("Checking…" until then). Picks not applied are dropped.
	void reload();

protected:
	void showEvent(QShowEvent *e) override;

private:
	// What the desktop said, read on the card's queue.
	struct Reading {
		std::string own;
		std::vector<URLSchemeHandlerStatus> statuses;
	};
	// Runs `change` (if any; it gives the result line) and then reads the
	// table on the card's queue; the rows and the line follow on the Qt thread.
	void ask(std::function<std::string(const CallLinkHandlers &)> change);
	void showReading(Reading reading, std::optional<std::string> message);
	void apply(const std::string &scheme, const std::string &id);
	void useForAll();
	void setMessage(const std::string &text);

	std::shared_ptr<AppState> app_;
	std::shared_ptr<CallLinkHandlers> handlers_;
	// xdg-mime can take seconds per question: never on the Qt thread.
	std::shared_ptr<DispatchQueue> desktop_;
	int pending_ = 0;
	std::string own_;
	std::vector<URLSchemeHandlerStatus> statuses_;
	std::map<std::string, std::string> selections_;
	QCheckBox *ask_;
	QCheckBox *capture_;
	QVBoxLayout *rows_;
	QLabel *checking_;
	QLabel *message_;
	std::vector<Cancellable> subscriptions_;
};

} // namespace rovuzo::ui
