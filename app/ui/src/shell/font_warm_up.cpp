#include <rovuzo/ui/shell/font_warm_up.h>

#include <dlfcn.h>

namespace rovuzo::ui {

namespace {

// FcInit from the fontconfig Qt's GUI library brought in, if any; looked up
// rather than linked so the program needs no fontconfig of its own.
using FcInitFn = int (*)();

FcInitFn fcInit()
{
	return reinterpret_cast<FcInitFn>(::dlsym(RTLD_DEFAULT, "FcInit"));
}

} // namespace

FontConfigWarmUp::FontConfigWarmUp()
{
	if (FcInitFn init = fcInit())
		thread_ = std::thread([init] { init(); });
}

FontConfigWarmUp::~FontConfigWarmUp()
{
	wait();
}

void FontConfigWarmUp::wait()
{
	if (thread_.joinable())
		thread_.join();
}

} // namespace rovuzo::ui
