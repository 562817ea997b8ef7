// SIGTERM and SIGINT end the program the way closing its main window does:
// the signal only wakes the event loop, which then runs the handler.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace rovuzo::ui {

class TerminationSignals final : public QObject {
	Q_OBJECT
public:
	// Installs the handlers; `onSignal` later runs on this object's thread
	// with the signal's number. A second signal of the same kind arriving
	// before the handlers are removed takes the system's default action, so
	// a stop that hangs can still be ended. One instance at a time: a second
	// one installs nothing (installed() is false).
	explicit TerminationSignals(std::function<void(int)> onSignal, QObject *parent = nullptr);
	// Puts the earlier handlers back.
	~TerminationSignals() override;
	TerminationSignals(const TerminationSignals &) = delete;
	TerminationSignals &operator=(const TerminationSignals &) = delete;

	bool installed() const { return notifier_ != nullptr; }

private:
	void drain();

	std::function<void(int)> onSignal_;
	QSocketNotifier *notifier_ = nullptr;
	int fds_[2] = {-1, -1};
};

} // namespace rovuzo::ui
