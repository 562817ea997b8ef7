// The status window: local IPv4 addresses and the network state, the SIP
// transport with Reconnect and a safe route refresh, one card per line with
// its registration and route, and the recent TLS transport events. The texts
// come from status_window_rules.h.
#pragma once

#include <rovuzo/app/model/app_state.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QVBoxLayout;

namespace rovuzo::ui {

class StatusWindow final : public QWidget {
	Q_OBJECT
public:
	struct Services {
		std::shared_ptr<AppState> app;
		// The local IPv4 addresses ("<interface>: <address>", sorted).
		std::function<std::vector<std::string>()> localAddresses;
	};
	explicit StatusWindow(Services services, QWidget *parent = nullptr);
	~StatusWindow() override;

	const std::vector<std::string> &addresses() const { return ipv4Addrs_; }

protected:
	void showEvent(QShowEvent *event) override;

private:
	void reloadAddresses();
	void rebuild();

	Services s_;
	QVBoxLayout *column_ = nullptr;
	std::vector<std::string> ipv4Addrs_;
	std::string summary_;
	std::vector<Cancellable> watches_;
};

} // namespace rovuzo::ui
