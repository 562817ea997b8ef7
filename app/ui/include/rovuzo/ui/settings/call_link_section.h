// Call links on this desktop: the handler table over xdg-mime and the
// desktop entries, the start-up offer's dialog, and the "Link handlers"
// card of the Calls settings pane.
#pragma once

#include <rovuzo/app/links/call_link_handlers.h>
#include <rovuzo/app/model/app_state.h>

#include <QWidget>

#include <map>
#include <memory>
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

	// Asks the desktop again; picks not applied are dropped.
	void reload();

protected:
	void showEvent(QShowEvent *e) override;

private:
	void apply(const std::string &scheme, const std::string &id);
	void useForAll();
	void setMessage(const std::string &text);

	std::shared_ptr<AppState> app_;
	std::shared_ptr<CallLinkHandlers> handlers_;
	std::vector<URLSchemeHandlerStatus> statuses_;
	std::map<std::string, std::string> selections_;
	QCheckBox *ask_;
	QCheckBox *capture_;
	QVBoxLayout *rows_;
	QLabel *message_;
	std::vector<Cancellable> subscriptions_;
};

} // namespace rovuzo::ui
