// The Qt end of the PrepareForSleep signal.
#pragma once

#include <QObject>

#include <functional>

namespace rovuzo::platform::detail {

class SleepReceiver final : public QObject {
	Q_OBJECT
public:
	std::function<void(bool)> onPrepareForSleep;

public Q_SLOTS:
	void prepareForSleep(bool start)
	{
		if (onPrepareForSleep)
			onPrepareForSleep(start);
	}
};

} // namespace rovuzo::platform::detail
