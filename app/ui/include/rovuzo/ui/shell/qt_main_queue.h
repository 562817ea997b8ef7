// The main queue on Qt's event loop: posted work, delayed work and repeating
// timers run on the thread that owns the QApplication.
#pragma once

#include <rovuzo/core/support/dispatch.h>

#include <QObject>

#include <memory>

namespace rovuzo::ui {

// Create on the GUI thread after the QApplication exists. post() and the timer
// calls may come from any thread; their work always runs on the GUI thread,
// posted work in posting order. Work still pending when the queue is destroyed
// never runs.
class QtMainQueue final : public MainQueue {
public:
	QtMainQueue();
	~QtMainQueue() override;
	QtMainQueue(const QtMainQueue &) = delete;
	QtMainQueue &operator=(const QtMainQueue &) = delete;

	void post(Work fn) override;
	Cancellable postAfter(std::chrono::nanoseconds delay, Work fn) override;
	Cancellable every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn) override;
	bool isCurrent() const override;

private:
	std::unique_ptr<QObject> context_;
};

} // namespace rovuzo::ui
