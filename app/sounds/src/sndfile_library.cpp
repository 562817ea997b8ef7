// libsndfile and its codec libraries are loaded on the first sound file the
// program reads or writes, not with the program: every libsndfile function
// this program calls is defined here and forwards to the library's own,
// looked up once.
#include <rovuzo/platform/shared_library.h>

#include <sndfile.h>

#include <unistd.h>

namespace {

rovuzo::platform::SharedLibrary &sndfile()
{
	static rovuzo::platform::SharedLibrary lib("libsndfile.so.1");
	return lib;
}

} // namespace

// The library's function `fn`, or null when it is missing.
#define SNDFILE_FN(fn) ROVUZO_LIBRARY_FUNCTION(sndfile(), fn, find)

// The library's function `fn`; the process stops with a message when it is
// missing (only reached with a file the library opened).
#define SNDFILE_REQUIRED(fn) ROVUZO_LIBRARY_FUNCTION(sndfile(), fn, require)

extern "C" {

// Without the library no file opens, and the error text says why.
SNDFILE *sf_open(const char *path, int mode, SF_INFO *sfinfo)
{
	const auto f = SNDFILE_FN(sf_open);
	return f ? f(path, mode, sfinfo) : nullptr;
}

SNDFILE *sf_open_fd(int fd, int mode, SF_INFO *sfinfo, int close_desc)
{
	if (const auto f = SNDFILE_FN(sf_open_fd))
		return f(fd, mode, sfinfo, close_desc);
	if (close_desc)
		::close(fd);
	return nullptr;
}

const char *sf_strerror(SNDFILE *sndfile_)
{
	if (const auto f = SNDFILE_FN(sf_strerror))
		return f(sndfile_);
	return sndfile().error().empty() ? "libsndfile.so.1 lacks sf_strerror" : sndfile().error().c_str();
}

int sf_error(SNDFILE *sndfile_)
{
	return SNDFILE_REQUIRED(sf_error)(sndfile_);
}

sf_count_t sf_readf_float(SNDFILE *sndfile_, float *ptr, sf_count_t frames)
{
	return SNDFILE_REQUIRED(sf_readf_float)(sndfile_, ptr, frames);
}

sf_count_t sf_writef_float(SNDFILE *sndfile_, const float *ptr, sf_count_t frames)
{
	return SNDFILE_REQUIRED(sf_writef_float)(sndfile_, ptr, frames);
}

void sf_write_sync(SNDFILE *sndfile_)
{
	SNDFILE_REQUIRED(sf_write_sync)(sndfile_);
}

int sf_close(SNDFILE *sndfile_)
{
	return SNDFILE_REQUIRED(sf_close)(sndfile_);
}

} // extern "C"
