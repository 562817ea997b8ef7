// Tells when the main thread starts running work and when its event loop
// is about to wait, for checks that should run only while it is busy (the
// main-thread stall monitor).
#pragma once

#include <QObject>

#include <functional>

namespace rovuzo::ui {

// Create on the GUI thread after the QApplication exists. `busy` runs on the
// GUI thread before each event it delivers (an application-wide event
// filter: posted work, timers, socket notifiers, input, paints); `idle` runs
// each time the event loop is about to wait (nested loops included). Both
// run often: they must be cheap. Destruction removes both hooks.
class MainThreadActivity final : public QObject {
public:
	MainThreadActivity(std::function<void()> busy, std::function<void()> idle);
	~MainThreadActivity() override;
	MainThreadActivity(const MainThreadActivity &) = delete;
	MainThreadActivity &operator=(const MainThreadActivity &) = delete;

protected:
	bool eventFilter(QObject *watched, QEvent *event) override;

private:
	std::function<void()> busy_;
	std::function<void()> idle_;
	QMetaObject::Connection aboutToBlock_;
};

} // namespace rovuzo::ui
