#include <rovuzo/platform/audio_stream.h>

#include <base/errnum.h>

namespace rovuzo::platform {

std::string streamErrorText(int error)
{
	// The words of the project's error table, which this layer does not link.
	switch (error) {
	case RV_EIO:
		return "Input/output error";
	case RV_ENODEV:
		return "Operation not supported by device";
	case RV_EINVAL:
		return "Invalid argument";
	case RV_EPIPE:
		return "Broken pipe";
	case RV_ETIMEDOUT:
		return "Operation timed out";
	case RV_ECONNREFUSED:
		return "Connection refused";
	default:
		return "error " + std::to_string(error);
	}
}

} // namespace rovuzo::platform
