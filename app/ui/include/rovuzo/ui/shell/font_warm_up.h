// Loads the system's font configuration on a thread of its own while the
// program starts, so the window's first text does not wait for it.
#pragma once

#include <thread>

namespace rovuzo::ui {

// Invariant: at most one loading thread, running from construction until
// wait() or destruction.
//
// Reading fontconfig's configuration (its XML files and caches) takes about
// 10 ms, and the first font a window measures waits for it. This starts it
// at once on a thread: fontconfig keeps the first configuration loaded as
// its default, which Qt's font database then takes as it is. Where
// fontconfig is not loaded with the program (Qt built without it), nothing
// runs.
class FontConfigWarmUp {
public:
	// Starts loading fontconfig's default configuration.
	FontConfigWarmUp();
	// Waits for the loading to finish.
	~FontConfigWarmUp();
	FontConfigWarmUp(const FontConfigWarmUp &) = delete;
	FontConfigWarmUp &operator=(const FontConfigWarmUp &) = delete;

	// Returns once the configuration is loaded (at once when nothing runs).
	// Call before the QApplication is destroyed: Qt's font database frees
	// fontconfig's configuration with it.
	void wait();

private:
	std::thread thread_;
};

} // namespace rovuzo::ui
